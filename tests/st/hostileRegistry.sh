#!/usr/bin/env bash
# The objects behind the registry copy that primitive 141 answers, each
# damaged in every way hostile/registry/HostileRegistry knows, followed by
# the engine's work that reads them: no run may end with a signal, a
# PowerPC fault, a failed check or a hang, every run must reach its end,
# and so must the image it saved, started again; and what a run's damage
# exchanged by become keeps its own contents.  The
# engine's private tables must be out of the program's reach.
#   hostileRegistry.sh STC ENGINE KERNEL WORKDIR
set -u
stc=$1 engine=$2 kernel=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)/hostile
source "$here/kernel.sh"
hostileImage "$stc" "$kernel" "$work" "$here/registry" "$work/registry.im" || exit 1
run() {  # run NAME ARGS...: the engine on the image, its outputs in WORK/NAME.*
  local name=$1; shift
  timeout -s KILL 60 "$engine" -noherald "$work/registry.im" HostileRegistry "$@" \
    >"$work/$name.out" 2>"$work/$name.err"
}
fail=0
run hidden hidden x
diff -u "$here/HostileRegistry.hidden.out" "$work/hidden.out" || fail=1
run slots 0
slots=$(cat "$work/slots.out")
[ -n "$slots" ] || { echo "no slots listed"; cat "$work/slots.err"; exit 1; }
for slot in $slots worker process; do
  for mode in nil int obj reclass become oneway; do
    name=$slot-$mode
    run "$name" "$slot" "$mode" "$work/$name.im"
    status=$?
    problem=
    [ $status = 0 ] || problem="exit status $status"
    grep -q 'did not end' "$work/$name.out" && problem="a work did not end"
    grep -q 'exchanged String changed' "$work/$name.out" && problem="the exchanged String changed"
    tail -n 1 "$work/$name.out" | grep -qx 'the engine runs on' || problem="${problem:-the run did not reach its end}"
    grep -q 'PowerPC fault\|Assert fail\|Fatal error' "$work/$name.err" && problem="a fault or failed check"
    # The image it saved through ImageSaver, started again: the engine
    # registers again what the run registered, damage and all, and the
    # program runs on to its end.
    if [ -z "$problem" ]; then
      timeout -s KILL 60 "$engine" -noherald "$work/$name.im" >"$work/$name.restart.out" 2>"$work/$name.restart.err"
      status=$?
      [ $status = 0 ] || problem="restarted: exit status $status"
      tail -n 1 "$work/$name.restart.out" | grep -qx 'the engine runs on' || problem="${problem:-restarted: the run did not reach its end}"
      grep -q 'PowerPC fault\|Assert fail\|Fatal error' "$work/$name.restart.err" && problem="restarted: a fault or failed check"
      [ -z "$problem" ] || cat "$work/$name.restart.out" "$work/$name.restart.err" >>"$work/$name.err"
    fi
    if [ -n "$problem" ]; then
      echo "slot $slot, $mode: $problem"
      echo "--- standard output:"; cat "$work/$name.out"
      echo "--- standard error:"; cat "$work/$name.err"
      fail=1
    fi
  done
done
[ $fail = 0 ] && echo "hostile registry: passed"
exit $fail
