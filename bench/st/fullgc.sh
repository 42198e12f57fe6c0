#!/usr/bin/env bash
# The cost of a full collection (system fullGC, primitive 138) of a bare
# program's heap: the program times COUNT collections with the engine's
# microsecond clock and prints the microseconds of one.  Given more builds,
# each round runs them in turn, so that all see the same load; prints each
# build's median and the first's over it (above 1: that build is faster).
# Each build compiles the program with its own stc.
#   bench/st/fullgc.sh [BUILD_DIR...]      (default: build)
# ROUNDS (default 9) sets the rounds, COUNT (default 500) the collections,
# ENGINE (default engine) the flavour.
set -u
builds=("$@")
[ $# = 0 ] && builds=(build)
rounds=${ROUNDS:-9}
count=${COUNT:-500}
flavour=${ENGINE:-engine}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/FullGCBench.som" <<PROGRAM
FullGCBench = (
    run = ( | t |
        system fullGC.
        t := system ticks.
        1 to: $count do: [:i | system fullGC].
        ((system ticks - t) / $count) println )
)
PROGRAM
for i in "${!builds[@]}"; do
  "${builds[$i]}/stc" -cp "$work" -o "$work/gc$i.im" >/dev/null || exit 1
done
median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for ((r = 0; r < rounds; r++)); do
  for i in "${!builds[@]}"; do
    us=$(timeout -s KILL 120 "${builds[$i]}/$flavour" -noherald "$work/gc$i.im" FullGCBench) || exit 1
    echo "$us" >>"$work/times$i"
  done
done
printf '%-40s %12s %12s\n' build us_per_fullGC first/this
for i in "${!builds[@]}"; do
  m[$i]=$(median <"$work/times$i")
  printf '%-40s %12s %12.2f\n' "${builds[$i]}" "${m[$i]}" "$(awk -v a="${m[0]}" -v b="${m[$i]}" 'BEGIN { print a / (b > 0 ? b : 1) }')"
done
