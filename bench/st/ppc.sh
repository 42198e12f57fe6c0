#!/usr/bin/env bash
# The processor layer on the Smalltalk benchmarks: emulated PowerPC
# instructions per second, and host instructions per emulated instruction.
#   bench/st/ppc.sh [BUILD_DIR] [COUNT_BUILD_DIR]     (default: build build-count)
# COUNT_BUILD_DIR is a build configured with -DENGINE_PPC_COUNT=ON (its
# engine target is enough): it counts the instructions each program runs.
# BUILD_DIR's engine is timed, and run under callgrind when valgrind is
# installed (its count covers the whole run: start-up and translation too).
# The timed run also reports the translator's figures: blocks translated,
# microseconds per block and host code written (KiB).  Under callgrind, the
# lines after the table give each program's host instructions in translated
# code (blocks and stubs) per emulated instruction, and the share of them
# the indirect branches' shared lookup runs (bench/st/hostShare.py).
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
counting=${2:-build-count}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/stc" -cp "$here/programs" -o "$work/bench.im" >/dev/null || exit 1
order=(SendBench FibBench LoopBench BlockBench AllocBench CollectionBench FloatBench BankBench)
declare -A shares=()

printf '%-16s %14s %10s %14s %12s %8s %9s %8s\n' benchmark emulated seconds emulated/s host/emulated \
  blocks us/block codeKiB
for name in "${order[@]}"; do
  cp "$work/bench.im" "$work/$name.im"
  if ! ENGINE_PPC_COUNTS=$work/$name.counts timeout 600 "$counting/engine" -noherald \
      "$work/$name.im" "$name" >/dev/null 2>&1; then
    printf '%-16s %14s\n' "$name" failed
    continue
  fi
  n=$(awk '$1 == "instructions" { print $2 }' "$work/$name.counts")
  cp "$work/bench.im" "$work/$name.im"
  start=$(date +%s.%N)
  ENGINE_PPC_JIT_STATS=$work/$name.jit timeout 600 "$build/engine" -noherald "$work/$name.im" \
    "$name" >/dev/null 2>&1
  jit=$(awk '{ v[$1] = $2 } END { b = v["blocks"] + 0;
    printf "%8d %9.1f %8.0f", b, b ? v["nanoseconds"] / b / 1000 : 0, v["codeBytes"] / 1024 }' \
    "$work/$name.jit" 2>/dev/null)
  end=$(date +%s.%N)
  host=-
  if command -v valgrind >/dev/null; then
    cp "$work/bench.im" "$work/$name.im"
    ENGINE_PPC_JIT_STATS=$work/$name.cgjit valgrind --tool=callgrind --smc-check=all-non-file --dump-instr=yes \
      --callgrind-out-file="$work/$name.cg" "$build/engine" -noherald "$work/$name.im" "$name" >/dev/null 2>&1
    ir=$(awk '/^summary:/ { print $2 }' "$work/$name.cg")
    host=$(awk -v i="$ir" -v n="$n" 'BEGIN { printf "%.2f", i / n }')
    shares[$name]=$(python3 "$here/hostShare.py" "$work/$name.cgjit" --callgrind "$work/$name.cg" --emulated "$n")
  fi
  awk -v name="$name" -v n="$n" -v a="$start" -v b="$end" -v h="$host" -v j="$jit" \
    'BEGIN { t = b - a; printf "%-16s %14.0f %10.3f %14.0f %12s %s\n", name, n, t, n / t, h, j }'
done
for name in "${order[@]}"; do
  [ -n "${shares[$name]:-}" ] && printf '%-16s %s\n' "$name" "${shares[$name]}"
done
exit 0
