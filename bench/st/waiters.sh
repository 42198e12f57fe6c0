#!/usr/bin/env bash
# Times the waiters of one Semaphore: WaitersBench forks N processes that
# wait on it and wakes them with N signals; each line gives N and the CPU
# seconds of the whole run, which grow as N does.  A run that fails or
# wakes another number is reported and the script ends with status 1.
#   bench/st/waiters.sh [BUILD_DIR] [N ...]      (default: build 4000 16000 64000)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
source "$here/../needBuilt.sh"
need_built "$build" stc stc engine-fast engine-fast
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(4000 16000 64000)
image=$(mktemp --suffix=.im)
trap 'rm -f "$image" "$image.out" "$image.err"' EXIT
"$build/stc" -cp "$here/programs" -o "$image"
TIMEFORMAT=%U
status=0
for n in "${counts[@]}"; do
  if { cpu=$( { time "$build/engine-fast" -noherald "$image" WaitersBench "$n" >"$image.out" 2>"$image.err"; } 2>&1 ); } &&
    [ "$(cat "$image.out")" = "$n" ]; then
    echo "$n waiters: $cpu s of CPU"
  else
    echo "$n waiters: the run failed: $(head -3 "$image.out" "$image.err")"
    status=1
  fi
done
exit $status
