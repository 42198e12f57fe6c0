#!/usr/bin/env bash
# Builds the image-loader fuzzer in its own build directory and runs it for
# a bounded time.  Every crash it ever found is kept in fuzz/regressions/
# and run first, every time; a new crash is copied there and fails the run.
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

CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$jobs"

corpus=$build/corpus crashes=$build/crashes
mkdir -p "$corpus" "$crashes" "$root/fuzz/regressions"
"$build/image_seeds" "$corpus"

export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1

shopt -s nullglob
regressions=("$root"/fuzz/regressions/*)
if [ ${#regressions[@]} -gt 0 ]; then
  echo "== fuzz: ${#regressions[@]} regression cases"
  "$build/image_fuzz" -runs=1 "${regressions[@]}"
fi

echo "== fuzz: $seconds seconds"
status=0
"$build/image_fuzz" -seed="$seed" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=262144 \
  -artifact_prefix="$crashes/" -print_final_stats=1 "$corpus" 2>&1 | tee "$build/fuzz.log" | \
  grep -E '^(#[0-9]+ +(INITED|DONE)|stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY)' || true
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
for found in "$crashes"/*; do
  cp "$found" "$root/fuzz/regressions/$(basename "$found")"
  echo "fuzz: new failing input kept as fuzz/regressions/$(basename "$found")"
  status=1
done
rm -f "$crashes"/*
if [ "$status" -ne 0 ] && [ "${FUZZ_NEW_FAILURES_FATAL:-1}" = 0 ]; then
  echo "== fuzz: NEW FAILING INPUT FOUND (kept in fuzz/regressions/): fix it and commit it"
  exit 0
fi
exit $status
