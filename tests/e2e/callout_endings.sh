#!/usr/bin/env bash
# C call-outs and the endings of the engine: a terminating signal ends it
# while a synchronous call never returns (after a grace of 2 s, said on
# standard error), whatever that call's C code did with its signal mask,
# and when C code raises it on a worker; a call whose C code overflows its
# stack fails, synchronous or threaded, and the program goes on.  $1 is the
# build directory; a second argument names another engine to run (the
# ThreadSanitizer one, say).
source "$(dirname "$0")/lib/check.sh"
engine=${2:-$engine}
export CCALL_FIXTURE="$build/tests/libccall_fixture.so"
[ -f "$CCALL_FIXTURE" ] || { echo "no $CCALL_FIXTURE"; exit 77; }

mkdir "$work/src"
cat >"$work/src/Calls.som" <<'PROGRAM'
Calls = ( run: args = ( | kind libc lib f sleep |
    kind := args at: 2.
    CDatum registerClasses.
    libc := CLibrary program.
    lib := CLibrary open: ((libc function: 'getenv' returns: 13 arguments: #(16)) call: 'CCALL_FIXTURE') string.
    system register: nil as: 'SIGINT'.
    f := lib function: 'cl_sleep_through' returns: 4 arguments: #(4 4).
    kind = 'sleep' ifTrue: ['running' println. (f call: 20000 with: 1) println].
    kind = 'threadedSleep' ifTrue: [f threaded. 'running' println. (f call: 20000 with: 1) println].
    "The deadlock of a synchronous call that waits for a foreign thread's
     callback."
    kind = 'deadlock' ifTrue: [ | cb |
        cb := CCallback returns: 4 arguments: #(4) block: [:x | x + 1].
        CCallback installForeignProcess.
        (lib function: 'cl_start_foreign' returns: 4 arguments: #(13 4)) call: cb with: 5.
        'running' println.
        (lib function: 'cl_join_foreign' returns: 4 arguments: #()) call println].
    kind = 'raise' ifTrue: [
        f := (lib function: 'cl_raise_then' returns: 4 arguments: #(4 4)) threaded; yourself.
        (f call: 15 with: 7) println.
        sleep := (libc function: 'usleep' returns: 4 arguments: #(5)) threaded; yourself.
        50 timesRepeat: [sleep call: 100000].
        'went on' println].
    "C code that blocks every signal on the Smalltalk thread: while it
     sleeps, and after it returned, the program idle in a Delay."
    kind = 'blockAll' ifTrue: [
        f := lib function: 'cl_block_signals_then_sleep' returns: 4 arguments: #(4 4).
        'running' println. (f call: 20000 with: 1) println].
    kind = 'blockAllReturned' ifTrue: [
        f := lib function: 'cl_block_signals_then_sleep' returns: 4 arguments: #(4 4).
        'running' println. f call: 0 with: 1. (Delay forSeconds: 20) wait].
    kind = 'overflow' ifTrue: [
        f := lib function: 'cl_recurse_forever' returns: 4 arguments: #(4).
        (args at: 3) = 'threaded' ifTrue: [f threaded].
        2 timesRepeat: [(f call: 0) printString println. ((f error at: 1) at: 1) println].
        f := (lib function: 'cl_sleep_then' returns: 4 arguments: #(4 4)).
        (args at: 3) = 'threaded' ifTrue: [f threaded].
        (f call: 1 with: 5) println] ) )
PROGRAM
"$build/stc" -cp "$work/src" -o "$work/t.im" -main Calls || fail "stc"

# ends KIND SIGNAL STATUS [TEXT]: the program's call of KIND under way, the
# signal ends the engine with STATUS within 10 s; standard error holds TEXT,
# or nothing without one.
ends() {
  local kind=$1 sig=$2 want=$3 text=${4:-}
  timeout -s KILL 30 "$engine" -noherald "$work/t.im" Calls "$kind" >"$work/$kind.out" 2>"$work/$kind.err" &
  local pid=$!
  wait_running "$work/$kind.out"
  sleep 0.2
  local start=$SECONDS
  kill -"$sig" "$pid"
  wait "$pid"
  local status=$? took=$((SECONDS - start))
  [ "$status" = "$want" ] || fail "$kind, SIG$sig: status $status, expected $want: $(head -c 300 "$work/$kind.err")"
  [ "$took" -le 10 ] || fail "$kind, SIG$sig: ended after $took s"
  if [ -n "$text" ]; then
    grep -qF -- "$text" "$work/$kind.err" || fail "$kind, SIG$sig wrote: $(head -c 300 "$work/$kind.err")"
  elif [ -s "$work/$kind.err" ]; then
    grep -v '^A callback from a foreign thread waits' "$work/$kind.err" | grep -q . &&
      fail "$kind, SIG$sig wrote: $(head -c 300 "$work/$kind.err")"
  fi
}
held="arrived while a C call-out held the Smalltalk thread, and the call has not returned within 2 s: the engine ends with status"
ends sleep TERM 143 "Error: SIGTERM $held 143"
ends sleep INT 130 "Error: SIGINT $held 130"
ends deadlock TERM 143 "Error: SIGTERM $held 143"
ends threadedSleep TERM 143
# C code that holds every signal off the Smalltalk thread keeps none from
# ending the engine: the watch takes it.
ends blockAll TERM 143 "Error: SIGTERM $held 143"
ends blockAll INT 130 "Error: SIGINT $held 130"
ends blockAllReturned TERM 143

# SIGTERM raised by C code on a worker reaches the engine.
timeout -s KILL 30 "$engine" -noherald "$work/t.im" Calls raise >"$work/raise.out" 2>"$work/raise.err"
status=$?
[ "$status" = 143 ] || fail "raise in a threaded call: status $status, expected 143: $(cat "$work/raise.out")"

# A stack overflow in C fails the call with the fault's entry (its signal
# first), twice, and the next call runs.
for road in synchronous threaded; do
  timeout -s KILL 30 "$engine" -noherald "$work/t.im" Calls overflow $road >"$work/over.out" 2>"$work/over.err"
  status=$?
  [ "$status" = 0 ] || fail "overflow $road: status $status: $(head -c 300 "$work/over.err")"
  [ "$(tr '\n' ' ' <"$work/over.out")" = "nil 11 nil 11 5 " ] || fail "overflow $road printed: $(cat "$work/over.out")"
done

end_of_cases
echo "callout_endings: passed"
