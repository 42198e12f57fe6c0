#!/usr/bin/env bash
# Under a memory limit a program that recurses or allocates without end
# ends soon with "out of memory", a short stack trace and status 1, instead
# of growing old space on.  A malformed limit is refused at start-up.
# $1 is the build directory.
source "$(dirname "$0")/lib/check.sh"

mkdir "$work/src"
cat >"$work/src/Endless.som" <<'PROGRAM'
Endless = (
    deeper: n = ( ^(self deeper: n + 1) + 1 )
    run: args = ( | kind chain |
        kind := args at: 2.
        'started' println.
        kind = 'recursion' ifTrue: [(self deeper: 1) println].
        kind = 'small' ifTrue: [
            [true] whileTrue: [ | a | a := Array new: 100. a at: 1 put: chain. chain := a]].
        kind = 'large' ifTrue: [
            [true] whileTrue: [ | a | a := Array new: 250000. a at: 1 put: chain. chain := a]].
        kind = 'busy' ifTrue: [ | done |
            "The highest priority a program may take: the memory policy's
             watcher runs above it all the same."
            done := Semaphore new.
            [[true] whileTrue: [ | a | a := Array new: 100. a at: 1 put: chain. chain := a]]
                forkAt: Processor highestPriority.
            done wait].
        kind = 'unwatched' ifTrue: [
            "Nothing grows old space for the scavenges but the scavenges."
            ((system instVarNamed: #memory) instVarNamed: #watcher) terminate.
            1 to: 400000 do: [:i | | a | a := Array new: 100. a at: 1 put: chain. chain := a].
            'unwatched done' println].
        kind = 'products' ifTrue: [ | v |
            "Squares of 2: the 28th is 32 MB."
            v := 2.
            [true] whileTrue: [v := v * v]].
        kind = 'sums' ifTrue: [ | v |
            "Sums of 16 MB each, all kept."
            v := 2.
            27 timesRepeat: [v := v * v].
            [true] whileTrue: [ | a | a := Array new: 2. a at: 1 put: chain. a at: 2 put: (v := v + 1). chain := a]].
        kind = 'product28' ifTrue: [ | v |
            v := 2.
            28 timesRepeat: [v := v * v].
            v asLargeInteger basicSize println].
        kind = 'bits28' ifTrue: [ | v |
            "2^(2^28), 32 MB: what a mask leaves is small, what a bit
             operation or a shift keeps of it grows old space."
            v := 2.
            28 timesRepeat: [v := v * v].
            (v bitAnd: 255) println.
            ((v bitOr: 1) bitAnd: 3) println.
            ((v bitXor: 1) - v) println.
            ((v bitShift: 8) bitShift: -268435463) println.
            (v bitShift: -268435455) println].
        kind = 'divisions28' ifTrue: [ | v |
            "Each one pass over the 32 MB dividend."
            v := 2.
            28 timesRepeat: [v := v * v].
            (v \\ 7) println.
            (v rem: -7) println.
            (v negated \\ 7) println.
            ((v quo: 3) bitAnd: 255) println.
            (v quo: (v bitShift: -56)) println.
            (v // (1 bitShift: 100)) println].
        kind = 'bits' ifTrue: [ | v |
            "Bit operations of 16 MB each, all kept."
            v := 2.
            27 timesRepeat: [v := v * v].
            [true] whileTrue: [ | a | a := Array new: 2. a at: 1 put: chain. a at: 2 put: (v := v bitOr: 1). chain := a]].
        kind = 'shrink' ifTrue: [
            "Old space given back after growth: the first segment stays,
             and so does one with room to work in."
            (self grow: 40000000) println.
            (self grow: 40000000) println.
            ((self shrink: 100000000) >= 40000000) println.
            ^(self shrink: 100000000) println].
        kind = 'bounded' ifTrue: [
            1 to: 20 do: [:i | | a | a := Array new: 250000. a at: 1 put: chain. chain := a].
            'bounded done' println].
        'not reached' println )
    grow: bytes = ( <primitive: 323> ^nil )
    shrink: bytes = ( <primitive: 329> ^nil )
)
PROGRAM
"$build/stc" -cp "$work/src" -o "$work/t.im" || fail "stc"

# Runs one kind under the limit and checks the end: status, the first line of
# standard error and a trace of at most 21 more lines.
endsOutOfMemory() {
  local kind=$1 limit=$2 flavour=${3:-engine}
  ENGINE_MEMORY_LIMIT=$limit timeout -s KILL 120 "$build/$flavour" -noherald "$work/t.im" Endless "$kind" \
    >"$work/$kind.out" 2>"$work/$kind.err"
  local status=$?
  [ "$status" = 1 ] || fail "$kind: status $status, expected 1"
  [ "$(cat "$work/$kind.out")" = started ] || fail "$kind printed: $(head -c 300 "$work/$kind.out")"
  head -1 "$work/$kind.err" | grep -q '^Error: out of memory' ||
    fail "$kind: standard error begins: $(head -c 300 "$work/$kind.err")"
  local lines
  lines=$(wc -l <"$work/$kind.err")
  [ "$lines" -le 22 ] || fail "$kind: a stack trace of $lines lines"
}
endsOutOfMemory recursion 48m
endsOutOfMemory small 48m
endsOutOfMemory large 48m
endsOutOfMemory products 48m
endsOutOfMemory sums 48m
endsOutOfMemory bits 48m
for flavour in engine engine-assertlg engine-fast; do endsOutOfMemory busy 48m $flavour; done
# The default limit (the variable empty): low enough that the runaway ends
# in seconds, also where the machine's memory is large.
endsOutOfMemory small ''

# Within the limit the same allocations run to their end.
ENGINE_MEMORY_LIMIT=256m timeout -s KILL 120 "$build/engine" -noherald "$work/t.im" Endless bounded \
  >"$work/bounded.out" 2>"$work/bounded.err"
status=$?
[ "$status" = 0 ] || fail "bounded: status $status: $(head -c 300 "$work/bounded.err")"
grep -q 'bounded done' "$work/bounded.out" || fail "bounded did not finish"

# A product larger than any space grows old space for it.
ENGINE_MEMORY_LIMIT=256m timeout -s KILL 120 "$build/engine" -noherald "$work/t.im" Endless product28 \
  >"$work/product28.out" 2>"$work/product28.err"
status=$?
[ "$status" = 0 ] || fail "product28: status $status: $(head -c 300 "$work/product28.err")"
grep -qx 33554433 "$work/product28.out" || fail "product28 printed $(cat "$work/product28.out")"

# Bit operations, shifts and divisions of a 32 MB integer: a short answer
# costs no copy of it, a long one grows old space, and each is one pass.
for kind in bits28 divisions28; do
  ENGINE_MEMORY_LIMIT=256m timeout -s KILL 60 "$build/engine" -noherald "$work/t.im" Endless $kind \
    >"$work/$kind.out" 2>"$work/$kind.err"
  status=$?
  [ "$status" = 0 ] || fail "$kind: status $status: $(head -c 300 "$work/$kind.err")"
done
[ "$(tr '\n' ' ' <"$work/bits28.out")" = "started 0 1 1 2 2 not reached " ] ||
  fail "bits28 printed $(cat "$work/bits28.out")"
[ "$(tr '\n' ' ' <"$work/divisions28.out")" = "started 2 2 5 85 $((1 << 56)) Infinity not reached " ] ||
  fail "divisions28 printed $(cat "$work/divisions28.out")"

# A scavenge that finds old space full grows it within the limit.
for flavour in engine engine-assertlg engine-fast; do
  ENGINE_MEMORY_LIMIT=256m timeout -s KILL 120 "$build/$flavour" -noherald "$work/t.im" Endless unwatched \
    >"$work/unwatched.out" 2>"$work/unwatched.err"
  status=$?
  [ "$status" = 0 ] || fail "$flavour unwatched: status $status: $(head -c 300 "$work/unwatched.out" "$work/unwatched.err")"
  grep -q 'unwatched done' "$work/unwatched.out" || fail "$flavour unwatched did not finish"
done

# Primitive 329 gives back what growth added, without a word on standard
# error (the image's first old segment stays, whatever the load policy made it).
for flavour in engine engine-assertlg engine-fast; do
  timeout -s KILL 60 "$build/$flavour" -noherald "$work/t.im" Endless shrink >"$work/shrink.out" 2>"$work/shrink.err"
  status=$?
  [ "$status" = 0 ] && [ ! -s "$work/shrink.err" ] &&
    [ "$(tr '\n' ' ' <"$work/shrink.out")" = "started true true true 0 " ] ||
    fail "$flavour shrink: status $status: $(head -c 300 "$work/shrink.out" "$work/shrink.err")"
done

for bad in 12q -5 m 0 99999999999999999999; do
  ENGINE_MEMORY_LIMIT=$bad timeout -s KILL 60 "$build/engine" -noherald "$work/t.im" Endless bounded \
    >"$work/bad.out" 2>&1
  status=$?
  [ "$status" = 7 ] || fail "limit '$bad': status $status, expected 7"
  grep -q ENGINE_MEMORY_LIMIT "$work/bad.out" || fail "limit '$bad': no report naming the variable"
done

end_of_cases
echo "memory_limit: passed"
