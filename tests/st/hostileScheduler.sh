#!/usr/bin/env bash
# The hostile scheduler program (hostile/scheduler): each road damages a
# Semaphore's links, a process's fields or Processor's with instVarAt:put:
# and then waits, signals, forks or yields.  One run per road, each the
# expected status and output, no PowerPC fault, no failed check; the
# transcript of all roads must equal hostile/HostileScheduler.out.
#   hostileScheduler.sh STC ENGINE WORKDIR
set -u
stc=$1 engine=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)/hostile
rm -rf "$work"
mkdir -p "$work"
"$stc" -cp "$here/scheduler" -o "$work/scheduler.im" || exit 1
roads="firstLinkSeven lastLinkObject lastLinkString runLists runListsNil waiterPriority waiterContext
       excessSignals activeProcess loop otherList destroyed"
fail=0
for road in $roads; do
  timeout -s KILL 60 "$engine" -noherald "$work/scheduler.im" HostileScheduler "$road" \
    >"$work/$road.out" 2>"$work/$road.err"
  status=$?
  if grep -q 'PowerPC fault\|Assert fail' "$work/$road.err"; then
    echo "$road: a fault or failed check"; fail=1
  fi
  { echo "== $road: status $status"; cat "$work/$road.out" "$work/$road.err"; } >>"$work/transcript"
done
diff -u "$here/HostileScheduler.out" "$work/transcript" || fail=1
[ $fail = 0 ] && echo "hostile scheduler: passed"
exit $fail
