#!/usr/bin/env bash
# Times Delays under load: DelayBench forks N processes that wait on long
# Delays, then waits 200 ms itself; each line gives N, the milliseconds the
# program measured from its first wait to its wake, and the CPU seconds of
# the whole run (every wait inserts into the queue of pending Delays).
#   bench/st/delays.sh [BUILD_DIR] [N ...]      (default: build 4000 8000)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(4000 8000)
image=$(mktemp --suffix=.im)
trap 'rm -f "$image"' EXIT
"$build/stc" -cp "$here/programs" -o "$image"
TIMEFORMAT=%U
for n in "${counts[@]}"; do
  { cpu=$( { time "$build/engine-fast" -noherald "$image" DelayBench "$n" >"$image.out"; } 2>&1 ); } || true
  echo "$n waiters: $(cat "$image.out") ms, $cpu s of CPU"
done
rm -f "$image.out"
