#!/usr/bin/env bash
# The native-method zone's default size against the classic one, on a
# program whose methods need more native code than the classic zone holds:
# 6,000 small methods (bench/st/manyMethods.py), run 20 and 100 times
# each.  Each round runs both sizes in turn, pinned to one processor;
# prints each case's median processor seconds (user and system) and
# classic over default (above 1: the default is faster).
#   bench/st/zone.sh [BUILD_DIR]      (default: build)
# ROUNDS (default 5) sets the rounds, CPU (default 1) the processor.
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
source "$here/../needBuilt.sh"
need_built "$build" stc stc engine engine
rounds=${ROUNDS:-5}
cpu=${CPU:-1}
classic=1179648
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

runOnce() {  # runOnce IMAGE ZONE_OPTION... : prints "seconds output"
  local user sys TIMEFORMAT='%U %S' image=$1
  shift
  cp "$image" "$work/run.im"
  { time taskset -c "$cpu" timeout -s KILL 600 "$build/engine" -noherald "$@" "$work/run.im" ManyMethodsBench \
      >"$work/run.out" 2>&1; } 2>"$work/run.time"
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
    read -r a outA <<<"$(runOnce "$work/$times.im" -z "$classic")"
    read -r b outB <<<"$(runOnce "$work/$times.im")"
    if [ "$outA" != "$outB" ]; then echo "$times: the two sizes print different results" >&2; exit 1; fi
    echo "$a" >>"$work/$times.classic"
    echo "$b" >>"$work/$times.default"
  done
  c=$(median <"$work/$times.classic") d=$(median <"$work/$times.default")
  printf '%-8s %10.3f %10.3f %12.2f\n' "$times" "$c" "$d" "$(awk -v c="$c" -v d="$d" 'BEGIN { print c / d }')"
done
