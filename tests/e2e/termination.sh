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
"$build/stc" -cp "$work/src" -o "$work/t.im" || fail "stc"

# Starts the program, waits until it runs, sends SIGTERM and checks the status.
terminate() {
  local name=$1
  timeout -s KILL 120 "$build/engine" -noherald "$work/t.im" "$name" >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  for _ in $(seq 1 600); do
    grep -q running "$work/$name.out" 2>/dev/null && break
    sleep 0.1
  done
  kill -TERM "$pid"
  wait "$pid"
  local status=$?
  [ "$status" = 143 ] || fail "$name: status $status, expected 143"
  [ -s "$work/$name.err" ] && fail "$name wrote: $(cat "$work/$name.err")"
}
terminate Busy
terminate BusyHigh
terminate Waiting

end_of_cases
echo "termination: passed"
