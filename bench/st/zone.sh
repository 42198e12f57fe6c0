#!/usr/bin/env bash
# The native-method zone's default size against the classic one, on a
# program whose methods need more native code than the classic zone holds:
# 6,000 small methods (bench/st/manyMethods.py), run 20 and 100 times
# each.  Each round runs both sizes in turn; prints each case's median
# processor seconds (user and system) and classic over default (above 1:
# the default is faster).  The classic zone is too small for the program,
# which the engine says on standard error; the two sizes must print the
# same on standard output, and a run that fails ends the script.
#   bench/st/zone.sh [BUILD_DIR]      (default: build)
# ROUNDS (default 5) sets the rounds; CPU pins every run to that
# processor (none unless given).
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
source "$here/../needBuilt.sh"
need_built "$build" stc stc engine engine
rounds=${ROUNDS:-5}
pin=()
[ -n "${CPU:-}" ] && pin=(taskset -c "$CPU")
classic=1179648
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# runOnce IMAGE ZONE_OPTION... : prints "seconds output", the output being
# what the program printed on standard output; a run that fails ends the
# script with what it said on standard error.
runOnce() {
  local user sys TIMEFORMAT='%U %S' image=$1
  shift
  cp "$image" "$work/run.im"
  if ! { time "${pin[@]}" timeout -s KILL 600 "$build/engine" -noherald "$@" "$work/run.im" ManyMethodsBench \
      >"$work/run.out" 2>"$work/run.err"; } 2>"$work/run.time"; then
    echo "the run with options '$*' failed:" >&2
    head -5 "$work/run.err" >&2
    exit 1
  fi
  read -r user sys <"$work/run.time"
  echo "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }') $(tr '\n' ' ' <"$work/run.out")"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-8s %10s %10s %12s\n' times classic_s default_s classic/default
for times in 20 100; do
  mkdir -p "$work/$times"
  python3 "$here/manyMethods.py" "$work/$times" 6000 "$times" || exit 1
  "$build/stc" -cp "$work/$times" -o "$work/$times.im" >/dev/null || exit 1
  for ((r = 0; r < rounds; r++)); do
    runOnce "$work/$times.im" -z "$classic" >"$work/a"
    runOnce "$work/$times.im" >"$work/b"
    read -r a outA <"$work/a"
    read -r b outB <"$work/b"
    if [ "$outA" != "$outB" ]; then echo "$times: the two sizes print different results" >&2; exit 1; fi
    echo "$a" >>"$work/$times.classic"
    echo "$b" >>"$work/$times.default"
  done
  c=$(median <"$work/$times.classic") d=$(median <"$work/$times.default")
  printf '%-8s %10.3f %10.3f %12.2f\n' "$times" "$c" "$d" "$(awk -v c="$c" -v d="$d" 'BEGIN { print c / d }')"
done
