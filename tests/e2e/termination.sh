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
"$build/stc" -cp "$work/src" -o "$work/t.im" || fail "stc"

# Starts the program (in image $2, t.im unless given), waits until it runs,
# sends SIGTERM and checks the status.
# With a third argument, standard error must hold that text; without, nothing.
terminate() {
  local name=$1 image=${2:-$work/t.im} errWanted=${3:-}
  timeout -s KILL 120 "$build/engine" -noherald "$image" "$name" >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  for _ in $(seq 1 600); do
    grep -q running "$work/$name.out" 2>/dev/null && break
    sleep 0.1
  done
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
terminate Busy
terminate BusyHigh
terminate Waiting
# A restarted image: the registration that boot made holds in it.
cp "$work/t.im" "$work/saved.im"
"$build/engine" -noherald "$work/saved.im" SavedIdle >"$work/saving.out" 2>&1 || fail "SavedIdle: the saving run failed"
grep -qx saved "$work/saving.out" || fail "SavedIdle: the saving run wrote: $(cat "$work/saving.out")"
terminate SavedIdle "$work/saved.im"

# The semaphore registered for SIGTERM re-classed, as any object may be: the
# signal cannot be heard in the image, and ends the engine all the same.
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
        Semaphore allInstances do: [:s | s reclassAs: Deaf new].
        n := 0. 'running' println. [true] whileTrue: [n := n + 1] ) )
PROGRAM
"$build/stc" -cp "$work/deaf" -o "$work/deaf.im" -main Deaf || fail "stc deaf"
terminate Deaf "$work/deaf.im" "SIGTERM arrived and the object registered for it is no Semaphore"

end_of_cases
echo "termination: passed"
