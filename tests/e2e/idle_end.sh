#!/usr/bin/env bash
# A program whose processes have all ended or wait for a signal nothing can
# send ends with a report and status 1 instead of idling for ever; one that
# waits for a Delay or a registered signal waits.  $1 is the build
# directory.
source "$(dirname "$0")/lib/check.sh"

mkdir "$work/src"
cat >"$work/src/Ends.som" <<'PROGRAM'
Ends = ( run: args = ( | how |
    'a' println.
    how := args at: 2.
    how = 'terminate' ifTrue: [Processor activeProcess terminate].
    how = 'wait' ifTrue: [Semaphore new wait].
    how = 'suspend' ifTrue: [Processor activeProcess suspend].
    how = 'forked' ifTrue: [
        [(Delay forMilliseconds: 300) wait. 'woken' println. Semaphore new wait] fork.
        Processor activeProcess terminate].
    how = 'cancelled' ifTrue: [ | p |
        p := [(Delay forSeconds: 3600) wait] fork.
        Processor yield.
        p terminate.
        Semaphore new wait].
    'b' println ) )
PROGRAM
cat >"$work/src/Signalled.som" <<'PROGRAM'
Signalled = ( run = ( | s |
    s := Semaphore new.
    system register: s as: 'SIGUSR1'.
    'running' println.
    s wait.
    'signalled' println ) )
PROGRAM
"$build/stc" -cp "$work/src" -o "$work/t.im" || fail "stc"

report='^Fatal error: no process can run: every process has ended or waits for a signal that nothing can send$'
ends() {  # ends HOW OUTPUT: the program prints OUTPUT (lines joined by spaces) and ends with the report
  local how=$1 want=$2
  timeout -s KILL 20 "$engine" -noherald "$work/t.im" Ends "$how" >"$work/$how.out" 2>"$work/$how.err"
  local status=$?
  [ "$status" = 1 ] || fail "$how: status $status, expected 1"
  [ "$(tr '\n' ' ' <"$work/$how.out")" = "$want " ] || fail "$how: wrote $(cat "$work/$how.out")"
  grep -Eq "$report" "$work/$how.err" || fail "$how: standard error $(cat "$work/$how.err")"
  grep -q 'src/[a-z]*/' "$work/$how.err" && fail "$how: names an engine source file"
}
ends terminate a
ends wait a
ends suspend a
ends forked 'a woken'
# A Delay whose waiter was terminated keeps nothing waiting.
ends cancelled a

# A registered signal keeps the program waiting until it comes.
# The signal goes to the engine itself (timeout would not pass it on): the
# shell that writes its own pid becomes the engine.
timeout -s KILL 60 bash -c 'echo $$ >"$0"; exec "$@"' "$work/sig.pid" \
  "$engine" -noherald "$work/t.im" Signalled >"$work/sig.out" 2>"$work/sig.err" &
pid=$!
wait_running "$work/sig.out"
sleep 1
kill -0 "$pid" 2>/dev/null || fail "Signalled ended before its signal: $(cat "$work/sig.err")"
kill -USR1 "$(cat "$work/sig.pid")"
wait "$pid"
status=$?
[ "$status" = 0 ] || fail "Signalled: status $status, expected 0: $(cat "$work/sig.err")"
grep -q signalled "$work/sig.out" || fail "Signalled: wrote $(cat "$work/sig.out")"

end_of_cases
echo "idle_end: passed"
