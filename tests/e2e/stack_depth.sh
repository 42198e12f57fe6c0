#!/usr/bin/env bash
# A process whose stack grows past ENGINE_STACK_DEPTH frames ends with an
# error naming the bound, a short stack trace and status 1.  The default
# stack zone holds ten pages, so on the way down most frames are flushed
# into heap contexts, which full collections move; the count follows them.
# Recursion within the bound, down and up again across
# full collections, runs to its end.  A malformed bound is refused.
# $1 is the build directory.
source "$(dirname "$0")/lib/check.sh"

mkdir "$work/src"
cat >"$work/src/Deep.som" <<'PROGRAM'
Deep = (
    deeper: n = ( ^(self deeper: n + 1) + 1 )
    blockDeeper: n = ( ^[:k | (self blockDeeper: k + 1) + 1] value: n )
    "Down to depth max, collecting everything at depth gcAt."
    down: n to: max gcAt: gcAt = (
        n = gcAt ifTrue: [system collectGarbage].
        n = max ifTrue: [^0].
        ^(self down: n + 1 to: max gcAt: gcAt) + 1 )
    "Down to depth max, collecting everything every gcEvery frames."
    down: n to: max gcEvery: gcEvery = (
        n \\ gcEvery = 0 ifTrue: [system collectGarbage].
        n = max ifTrue: [^0].
        ^(self down: n + 1 to: max gcEvery: gcEvery) + 1 )
    run: args = ( | kind |
        kind := args at: 2.
        'started' println.
        kind = 'recursion' ifTrue: [(self deeper: 1) println].
        kind = 'block' ifTrue: [(self blockDeeper: 1) println].
        kind = 'within' ifTrue: [
            (self down: 1 to: 15000 gcAt: 15000) println.
            (self down: 1 to: 15000 gcAt: 7000) println].
        kind = 'collecting' ifTrue: [(self down: 1 to: 30000 gcEvery: 2000) println].
        'done' println )
)
PROGRAM
"$build/stc" -cp "$work/src" -o "$work/t.im" || fail "stc"

run() {
  ENGINE_STACK_DEPTH=$1 timeout -s KILL 120 "$build/engine" -noherald "$work/t.im" Deep "$2" \
    >"$work/$2.out" 2>"$work/$2.err"
  status=$?
}

# Ends at the bound: status, the first line of standard error and a trace of
# at most 21 more lines that shows the recursing method, each frame with its
# line.
endsTooDeep() {
  local kind=$1 method=$2
  run 20000 "$kind"
  [ "$status" = 1 ] || fail "$kind: status $status, expected 1: $(head -c 300 "$work/$kind.err")"
  [ "$(cat "$work/$kind.out")" = started ] || fail "$kind printed: $(head -c 300 "$work/$kind.out")"
  head -1 "$work/$kind.err" | grep -qx 'Error: the stack of a process is deeper than 20000 frames (ENGINE_STACK_DEPTH)' ||
    fail "$kind: standard error begins: $(head -c 300 "$work/$kind.err")"
  grep -q "$method" "$work/$kind.err" || fail "$kind: the trace does not show $method"
  # Every activation has its line, the innermost, stopped at its entry, too.
  ! grep '^  [^.]' "$work/$kind.err" | grep -qv ' line [0-9]*$' ||
    fail "$kind: a frame without its line: $(grep '^  [^.]' "$work/$kind.err" | grep -v ' line [0-9]*$' | head -1)"
  local lines
  lines=$(wc -l <"$work/$kind.err")
  [ "$lines" -le 22 ] || fail "$kind: a stack trace of $lines lines"
  # The trace ends with how many frames it left out: with those it shows,
  # at least the bound.
  local left
  left=$(tail -1 "$work/$kind.err" | sed -n 's/^  \.\.\. and \([0-9]*\) more frames$/\1/p')
  [ -n "$left" ] && [ $((left + lines - 1)) -ge 20000 ] ||
    fail "$kind: the trace ends: $(tail -1 "$work/$kind.err")"
}
endsTooDeep recursion 'Deep>>deeper:'
endsTooDeep block '\[\] in Deep>>blockDeeper:'
# Full collections on the way down move the flushed contexts; the count
# follows them.
endsTooDeep collecting 'Deep>>down:to:gcEvery:'

run 20000 within
[ "$status" = 0 ] || fail "within: status $status: $(head -c 300 "$work/within.err")"
[ "$(tr '\n' ' ' <"$work/within.out")" = "started 14999 14999 done " ] ||
  fail "within printed: $(head -c 300 "$work/within.out")"

for bad in 12q -5 0 3000000000; do
  run "$bad" within
  [ "$status" = 7 ] || fail "bound '$bad': status $status, expected 7"
  grep -q ENGINE_STACK_DEPTH "$work/within.out" "$work/within.err" || fail "bound '$bad': no report naming the variable"
done

end_of_cases
echo "stack_depth: passed"
