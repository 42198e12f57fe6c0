#!/usr/bin/env bash
# Times Delays under load: DelayBench forks N processes that wait on long
# Delays, then waits 200 ms itself; each line gives N, the milliseconds the
# program measured from its first wait to its wake, and the CPU seconds of
# the whole run (every wait inserts into the queue of pending Delays).  A
# run that fails is reported and the script ends with status 1.
#   bench/st/delays.sh [BUILD_DIR] [N ...]      (default: build 4000 8000)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
source "$here/../needBuilt.sh"
need_built "$build" stc stc engine-fast engine-fast
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(4000 8000)
image=$(mktemp --suffix=.im)
trap 'rm -f "$image"' EXIT
"$build/stc" -cp "$here/programs" -o "$image"
TIMEFORMAT=%U
status=0
for n in "${counts[@]}"; do
  if { cpu=$( { time "$build/engine-fast" -noherald "$image" DelayBench "$n" >"$image.out" 2>"$image.err"; } 2>&1 ); }; then
    echo "$n waiters: $(cat "$image.out") ms, $cpu s of CPU"
  else
    echo "$n waiters: the run failed: $(head -3 "$image.err")"
    status=1
  fi
done
rm -f "$image.out" "$image.err"
exit $status
