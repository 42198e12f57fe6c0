#!/usr/bin/env bash
# The CPU time a runaway that keeps small objects without end takes to its
# "out of memory" at the default memory limit (half the machine's memory,
# at most 1 GiB), as user and system seconds.
#   bench/st/runaway.sh [BUILD_DIR]      (default: build)
# LIMIT (a count of bytes with an optional suffix k, m or g) sets another
# memory limit.
set -u
build=${1:-build}
source "$(dirname "$0")/../needBuilt.sh"
need_built "$build" stc stc engine engine
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
cat >"$work/src/Runaway.som" <<'PROGRAM'
Runaway = ( run = ( | keep | keep := Vector new. [true] whileTrue: [keep append: Object new] ) )
PROGRAM
"$build/stc" -cp "$work/src" -o "$work/runaway.im" || exit 1
limit=(-u ENGINE_MEMORY_LIMIT)
[ -n "${LIMIT:-}" ] && limit=("ENGINE_MEMORY_LIMIT=$LIMIT")
# The runaway always ends with status 1, its error's.
TIMEFORMAT='%U %S'
{ time env "${limit[@]}" "$build/engine" -noherald "$work/runaway.im" Runaway >/dev/null 2>"$work/err"; } 2>"$work/time"
status=$?
if [ "$status" != 1 ] || ! head -1 "$work/err" | grep -q '^Error: out of memory'; then
  echo "the runaway ended otherwise (status $status):"; head -5 "$work/err"; exit 1
fi
read -r user sys <"$work/time"
echo "runaway to out of memory: user ${user} s, system ${sys} s, cpu $(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }') s"
