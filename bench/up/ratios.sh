#!/usr/bin/env bash
# The user-primitive costs as ratios, for one or more builds in one run:
# each build's up_bench runs ROUNDS times, interleaved with the others, and
# the least CPU time of each benchmark is kept.  Printed per build: a user
# primitive over the built-in primitive of the same arity, the user
# primitive adding two SmallIntegers over the same built-in primitive and
# over a Smalltalk method adding, the times themselves (ns per call) and a
# message from C's round trip (UPSendMessage0 of a method answering self).
#   bench/up/ratios.sh [BUILD_DIR ...]      (default: build; ROUNDS=5)
set -eu
builds=("${@:-build}")
source "$(dirname "$0")/../needBuilt.sh"
for b in "${builds[@]}"; do need_built "$b" bench/up/up_bench up_bench bench/up/upbench.im up_bench_image; done
rounds=${ROUNDS:-5}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for ((i = 0; i < rounds; i++)); do
  for b in "${builds[@]}"; do
    "$b/bench/up/up_bench" --benchmark_filter='User|Builtin|Plain|SendMessage0' --benchmark_format=csv \
      "$b/bench/up/upbench.im" UpBench 2>/dev/null | sed -n "s|^\"BM_|$b,|p" >>"$out"
  done
done
# Lines: build,name",iterations,real,cpu,unit,...; 1000 calls per iteration.
awk -F, '{ k = $1 SUBSEP $2; if (!(k in best) || $5 < best[k]) best[k] = $5 }
  END {
    n = split(order, bs, " ")
    for (i = 1; i <= n; i++) {
      b = bs[i]
      u = best[b, "UserPrimitive2\""]; p = best[b, "BuiltinPrimitive2\""]
      a = best[b, "UserAdd2\""]; s = best[b, "PlainAdd2\""]; m = best[b, "SendMessage0RoundTrip\""]
      printf "%s\n  user/built-in %.2f  user add/built-in %.2f  user add/Smalltalk add %.2f\n", b, u / p, a / p, a / s
      printf "  ns per call: user %.1f  built-in %.1f  user add %.1f  Smalltalk add %.1f  message from C %.0f\n", u / 1000, p / 1000, a / 1000, s / 1000, m
    }
  }' order="${builds[*]}" "$out"
