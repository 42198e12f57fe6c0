#!/usr/bin/env bash
# SIGTERM ends a program with status 143, whether it computes or waits, so
# kill, timeout and service managers can stop it.  $1 is the build directory.
source "$(dirname "$0")/lib/check.sh"

mkdir "$work/src"
cat >"$work/src/Busy.som" <<'PROGRAM'
Busy = ( run = ( | n | n := 0. 'running' println. [true] whileTrue: [n := n + 1] ) )
PROGRAM
cat >"$work/src/Waiting.som" <<'PROGRAM'
Waiting = ( run = ( 'running' println. (Delay forSeconds: 3600) wait. 'woken' println ) )
PROGRAM
# Busy at the highest priority a program may take.
cat >"$work/src/BusyHigh.som" <<'PROGRAM'
BusyHigh = ( run = ( | n |
    [n := 0. 'running' println. [true] whileTrue: [n := n + 1]] forkAt: Processor highestPriority.
    Semaphore new wait ) )
PROGRAM
# Saves itself and ends; started again from the saved file it waits.
cat >"$work/src/SavedIdle.som" <<'PROGRAM'
SavedIdle = ( run = (
    (system snapshotWithPolicy: 0) isNil ifTrue: [^'saved' println].
    'running' println. (Delay forSeconds: 100) wait. 'woken' println ) )
PROGRAM
# Registers SIGUSR1 twice, the second Semaphore replacing the first, then
# saves itself; started again, it waits for SIGUSR1 on the second, for half
# a minute at most.  (It is signalled itself, not through timeout, which
# SIGUSR1 would end.)
cat >"$work/src/SavedSignal.som" <<'PROGRAM'
SavedSignal = ( run = ( | s |
    s := Semaphore new.
    system register: Semaphore new as: 'SIGUSR1'.
    system register: s as: 'SIGUSR1'.
    (system snapshotWithPolicy: 0) isNil ifTrue: [^'saved' println].
    [(Delay forSeconds: 30) wait. 'no signal' println. system exit: 1] fork.
    'running' println. s wait. 'usr1' println ) )
PROGRAM
# Long computations inside one primitive each, of seconds: the text of a
# 4 MB integer, the square of an 8 MB one, an 8 MB integer's quotient by a
# 4 MB divisor, the integer of 10 M digits.
cat >"$work/src/LongPrimitive.som" <<'PROGRAM'
LongPrimitive = ( run: args = ( | kind a s |
    kind := args at: 2.
    a := (1 bitShift: 67108864) - 1.
    s := '7777777777'.
    20 timesRepeat: [s := s , s].
    'running' println.
    kind = 'print' ifTrue: [(a bitShift: -33554432) printString size println].
    kind = 'product' ifTrue: [(a * a) basicSize println].
    kind = 'quotient' ifTrue: [(a quo: (a bitShift: -33554432) - 2) basicSize println].
    kind = 'read' ifTrue: [s asInteger basicSize println] ) )
PROGRAM
# SIGTERM heard by a process of the program's own: one of the program's
# priority runs after the product (of seconds), and the product given way to it
# answers what it would have; one above runs at once, and the product is
# done again from its start when the program's process runs again.
cat >"$work/src/OwnTermination.som" <<'PROGRAM'
OwnTermination = ( run: args = ( | s a hears |
    s := Semaphore new.
    system register: s as: 'SIGTERM'.
    hears := [[true] whileTrue: [s wait. 'term' println]].
    (args at: 2) = 'above' ifTrue: [hears forkAt: Processor highestPriority] ifFalse: [hears fork].
    a := (1 bitShift: 67108864) - 1.
    'running' println.
    (a * a = ((1 bitShift: 134217728) - (1 bitShift: 67108865) + 1)) println.
    (Delay forMilliseconds: 100) wait ) )
PROGRAM
"$build/stc" -cp "$work/src" -o "$work/t.im" || fail "stc"

# Starts the program (in image $2, t.im unless given), waits until it runs,
# sends SIGTERM and checks the status.
# With a third argument, standard error must hold that text; without, nothing.
terminate() {
  local name=$1 image=${2:-$work/t.im} errWanted=${3:-}
  timeout -s KILL 120 "$build/engine" -noherald "$image" "$name" >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  wait_running "$work/$name.out"
  kill -TERM "$pid"
  wait "$pid"
  local status=$?
  [ "$status" = 143 ] || fail "$name: status $status, expected 143"
  if [ -n "$errWanted" ]; then
    grep -qF -- "$errWanted" "$work/$name.err" || fail "$name wrote: $(head -3 "$work/$name.err")"
  elif [ -s "$work/$name.err" ]; then
    fail "$name wrote: $(cat "$work/$name.err")"
  fi
}
# Started with the arguments $2..., then SIGTERM a second after it runs.
terminateInPrimitive() {
  local name=$1
  shift
  timeout -s KILL 30 "$build/engine" -noherald "$work/t.im" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  wait_running "$work/$name.out"
  sleep 1
  kill -TERM "$pid"
  wait "$pid"
  local status=$?
  [ "$status" = 143 ] || fail "$name: status $status, expected 143"
  [ -s "$work/$name.err" ] && fail "$name wrote: $(cat "$work/$name.err")"
}
terminate Busy
for kind in print product quotient read; do terminateInPrimitive "long $kind" LongPrimitive $kind; done
# Two signals delivered at once signal the Semaphore once.
for priority in same above; do
  timeout -s KILL 60 "$build/engine" -noherald "$work/t.im" OwnTermination $priority >"$work/own.out" 2>"$work/own.err" &
  pid=$!
  wait_running "$work/own.out"
  sleep 0.3
  kill -TERM "$pid"
  sleep 0.6
  kill -TERM "$pid"
  wait "$pid"
  status=$?
  [ "$status" = 0 ] || fail "OwnTermination $priority: status $status: $(head -c 300 "$work/own.err")"
  if [ $priority = same ]; then expected='^running true term (term )?$'; else expected='^running term (term )?true $'; fi
  [[ "$(tr '\n' ' ' <"$work/own.out")" =~ $expected ]] ||
    fail "OwnTermination $priority printed $(cat "$work/own.out")"
done
terminate BusyHigh
terminate Waiting
# A restarted image: the registration that boot made holds in it.
cp "$work/t.im" "$work/saved.im"
"$build/engine" -noherald "$work/saved.im" SavedIdle >"$work/saving.out" 2>&1 || fail "SavedIdle: the saving run failed"
grep -qx saved "$work/saving.out" || fail "SavedIdle: the saving run wrote: $(cat "$work/saving.out")"
terminate SavedIdle "$work/saved.im"
# And the program's own registrations hold in it beside the kernel's.
cp "$work/t.im" "$work/savedSignal.im"
"$build/engine" -noherald "$work/savedSignal.im" SavedSignal >"$work/savingSignal.out" 2>&1 ||
  fail "SavedSignal: the saving run failed"
"$build/engine" -noherald "$work/savedSignal.im" >"$work/signal.out" 2>"$work/signal.err" &
pid=$!
wait_running "$work/signal.out"
kill -USR1 "$pid"
wait "$pid"
status=$?
[ "$status" = 0 ] && [ "$(tr '\n' ' ' <"$work/signal.out")" = "running usr1 " ] ||
  fail "SavedSignal restarted: status $status, printed $(cat "$work/signal.out" "$work/signal.err")"
terminate SavedSignal "$work/savedSignal.im"

# The program's semaphore registered for SIGTERM re-classed, as any object
# may be: the signal cannot be heard in the image, and ends the engine all
# the same.
mkdir "$work/deaf"
cat >"$work/deaf/Object.som" <<'PROGRAM'
Object = nil (
    reclassAs: anObject = ( <primitive: 535> ^nil )
    ----
    allInstances = ( ^self allInstancesWeakly: false )
    allInstancesWeakly: weak = ( <primitive: 402> ^nil )
)
PROGRAM
cat >"$work/deaf/Deaf.som" <<'PROGRAM'
Deaf = ( | firstLink lastLink excess |
    run = ( | n |
        system register: Semaphore new as: 'SIGTERM'.
        Semaphore allInstances do: [:s | s reclassAs: Deaf new].
        n := 0. 'running' println. [true] whileTrue: [n := n + 1] ) )
PROGRAM
"$build/stc" -cp "$work/deaf" -o "$work/deaf.im" -main Deaf || fail "stc deaf"
terminate Deaf "$work/deaf.im" "SIGTERM arrived and the object registered for it is no Semaphore"

# A program's own System>>exit: that never returns: the terminating signals
# end the engine all the same, from the engine, with 128 + the signal, and
# so does the error report after an unhandled error (status 1).  SIGINT,
# SIGHUP and SIGQUIT are registered with nil, which has the engine hear
# them (a background job of this shell inherits SIGINT and SIGQUIT ignored)
# and end for them as for SIGTERM.
mkdir "$work/loops"
cat >"$work/loops/System.som" <<'PROGRAM'
System = Object ( exit: s = ( [true] whileTrue: [nil] ) )
PROGRAM
cat >"$work/loops/Loops.som" <<'PROGRAM'
Loops = ( run: args = (
    (args at: 2) = 'error' ifTrue: [nil foo].
    #('SIGINT' 'SIGHUP' 'SIGQUIT') do: [:name | system register: nil as: name].
    'running' println. [true] whileTrue: [nil] ) )
PROGRAM
"$build/stc" -cp "$work/loops" -o "$work/loops.im" -main Loops || fail "stc loops"
for c in TERM:143 INT:130 HUP:129 QUIT:131; do
  sig=${c%:*} want=${c#*:}
  # An output of its own: wait_running must not find the last run's line.
  timeout -s KILL 30 "$build/engine" -noherald "$work/loops.im" Loops run >"$work/loops-$sig.out" 2>&1 &
  pid=$!
  wait_running "$work/loops-$sig.out"
  kill -"$sig" "$pid"
  wait "$pid"
  status=$?
  [ "$status" = "$want" ] || fail "looping exit: SIG$sig: status $status, expected $want"
done
timeout -s KILL 30 "$build/engine" -noherald "$work/loops.im" Loops error >"$work/loops.out" 2>"$work/loops.err"
status=$?
[ "$status" = 1 ] || fail "looping exit: the error report ended with status $status, expected 1"
[ "$(head -1 "$work/loops.err")" = "Error: nil does not understand #foo" ] ||
  fail "looping exit: the error report: $(head -c 300 "$work/loops.err")"

end_of_cases
echo "termination: passed"
