#!/usr/bin/env bash
# The cost of crossing between Smalltalk and C, as ratios to a direct C
# call of int trivial(int) through a function pointer, all from one run:
# a call-out to trivial (a new argument Array per call, and the Array
# reused) and one comparison of qsort with a Smalltalk comparator, on the
# fast and the normal engine of each build given, beside python3's ctypes
# and, when installed, LuaJIT's FFI.  The subjects run in turn, three
# rounds, and each figure is the lowest of its rounds.
#   bench/st/crossing.sh [BUILD_DIR ...]      (default: build)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 0 ] && set -- build
source "$here/../needBuilt.sh"
for build in "$@"; do need_built "$build" stc stc engine engine engine-fast engine-fast; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -shared -fPIC -o "$work/libcrossing.so" "$here/crossing/crossingLib.c"
cc -O2 -o "$work/direct" "$here/crossing/crossingDirect.c" -ldl
subjects=(direct)
declare -A command
command[direct]="$work/direct $work/libcrossing.so"
i=0
for build in "$@"; do
  i=$((i + 1))
  "$build/stc" -cp "$here/crossing" -o "$work/crossing$i.im"
  for flavour in engine-fast engine; do
    subjects+=("$flavour:$build")
    command["$flavour:$build"]="$build/$flavour -noherald $work/crossing$i.im CrossingBench $work/libcrossing.so"
  done
done
subjects+=(ctypes)
command[ctypes]="python3 $here/crossing/crossing.py $work/libcrossing.so"
if command -v luajit >/dev/null; then
  subjects+=(luajit)
  command[luajit]="luajit $here/crossing/crossing.lua $work/libcrossing.so"
fi
declare -A best
for round in 1 2 3; do
  for s in "${subjects[@]}"; do
    while read -r name value; do
      key="$s/$name"
      if [ -z "${best[$key]:-}" ] || awk "BEGIN{exit !($value < ${best[$key]})}"; then best[$key]=$value; fi
    done < <(${command[$s]})
  done
done
direct=${best[direct/direct]}
printf '%-28s %12s %10s %16s %12s %10s\n' subject 'call-out ns' ratio 'reused Array' 'compare ns' ratio
printf '%-28s %12.2f %10s %16s %12.2f %10.1f\n' 'direct C' "$direct" 1 - "${best[direct/compare]}" \
  "$(awk "BEGIN{print ${best[direct/compare]} / $direct}")"
for s in "${subjects[@]:1}"; do
  c=${best[$s/callout]} q=${best[$s/compare]} r=${best[$s/callout-reused]:-}
  printf '%-28s %12.2f %10.1f %16s %12.2f %10.1f\n' "$s" "$c" "$(awk "BEGIN{print $c / $direct}")" \
    "$([ -n "$r" ] && awk "BEGIN{printf \"%.1f\", $r / $direct}" || echo -)" "$q" "$(awk "BEGIN{print $q / $direct}")"
done
