#!/usr/bin/env bash
# A hostile program of hostile/roads (HostileScheduler, HostileContexts):
# each of its roads damages a kernel object with instVarAt:put: or another
# store a program may make, and then uses it.  One run per road (the
# program lists its roads when run with "list"), each with its status and
# output, no PowerPC fault, no failed check; the transcript of all roads
# must equal hostile/PROGRAM.out.
# The image is compiled on the hostile programs' kernel (hostile/kernel.sh),
# whose Object answers the primitives of objectPrimitives.txt.
#   hostileRoads.sh STC ENGINE KERNEL WORKDIR PROGRAM
set -u
stc=$1 engine=$2 kernel=$3 work=$4 program=$5
here=$(cd "$(dirname "$0")" && pwd)/hostile
source "$here/kernel.sh"
hostileImage "$stc" "$kernel" "$work" "$here/roads" "$work/roads.im" || exit 1
roads=$("$engine" -noherald "$work/roads.im" "$program" list) || { echo "$program lists no roads"; exit 1; }
fail=0
for road in $roads; do
  timeout -s KILL 60 "$engine" -noherald "$work/roads.im" "$program" "$road" \
    >"$work/$road.out" 2>"$work/$road.err"
  status=$?
  if grep -q 'PowerPC fault\|Assert fail' "$work/$road.err"; then
    echo "$road: a fault or failed check"; fail=1
  fi
  { echo "== $road: status $status"; cat "$work/$road.out" "$work/$road.err"; } >>"$work/transcript"
done
diff -u "$here/$program.out" "$work/transcript" || fail=1
[ $fail = 0 ] && echo "$program: passed"
exit $fail
