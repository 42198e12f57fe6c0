#!/usr/bin/env bash
# Builds the fuzzers in their own build directory and runs each for a
# bounded time: the image loader's, then the translator's (a third of the
# time, half of it with every PowerPC block translated on its first run).
# Every crash a fuzzer ever found is kept in its regressions directory
# (fuzz/regressions/, fuzz/regressions-bytecode/) and run first, every
# time; a new crash is copied there and fails the run.
#   fuzz/run.sh [seconds]        (default 150; FUZZ_BUILD_DIR overrides build-fuzz,
#                                 FUZZ_SEED the seed, default 1)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${1:-${FUZZ_SECONDS:-150}}
# A fixed seed makes a run repeat the same inputs, so a run that passed once
# passes again on the same machine; set FUZZ_SEED to explore further.
seed=${FUZZ_SEED:-1}
jobs=$(nproc)

CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" -G Ninja \
  ${ENGINE_DEBUG_LINES_ONLY:+-DENGINE_DEBUG_LINES_ONLY="$ENGINE_DEBUG_LINES_ONLY"} >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1
shopt -s nullglob
status=0

# fuzz NAME SECONDS REGRESSIONS MAXLEN: one fuzzer's regressions, then its bounded run.
fuzz() {
  local name=$1 secs=$2 kept=$3 maxlen=$4
  local corpus=$build/corpus-$name crashes=$build/crashes-$name rerun=$build/rerun-$name
  mkdir -p "$corpus" "$crashes" "$rerun" "$kept"
  [ "$name" = image_fuzz ] && "$build/image_seeds" "$corpus"
  local regressions=("$kept"/*)
  if [ ${#regressions[@]} -gt 0 ]; then
    echo "== $name: ${#regressions[@]} regression cases"
    # libFuzzer writes the artifact of a failing case into its working
    # directory unless told otherwise: never into the checkout.
    "$build/$name" -runs=1 -artifact_prefix="$rerun/" "${regressions[@]}" || status=1
  fi
  echo "== $name: $secs seconds"
  "$build/$name" -seed="$seed" -max_total_time="$secs" -timeout=10 -rss_limit_mb=4096 -max_len="$maxlen" \
    -artifact_prefix="$crashes/" -print_final_stats=1 "$corpus" 2>&1 | tee "$build/$name.log" | \
    grep -E '^(#[0-9]+ +(INITED|DONE)|stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY)' || true
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  for found in "$crashes"/*; do
    cp "$found" "$kept/$(basename "$found")"
    echo "fuzz: new failing input kept as ${kept#$root/}/$(basename "$found")"
    status=1
  done
  rm -f "$crashes"/*
}

fuzz image_fuzz "$seconds" "$root/fuzz/regressions" 262144
fuzz bytecode_fuzz $((seconds / 6)) "$root/fuzz/regressions-bytecode" 1024
ENGINE_PPC_THRESHOLD=1 fuzz bytecode_fuzz $((seconds / 6)) "$root/fuzz/regressions-bytecode" 1024
if [ "$status" -ne 0 ] && [ "${FUZZ_NEW_FAILURES_FATAL:-1}" = 0 ]; then
  echo "== fuzz: NEW FAILING INPUT FOUND (kept in the regressions directories): fix it and commit it"
  exit 0
fi
exit $status
