#!/usr/bin/env bash
# A long integer's product, quotient and text take their scratch memory
# within what the memory limit leaves beside old space: under a small limit
# they answer by leaner roads, the engine's peak resident memory staying
# below the limit, and where old space leaves no room at all the program
# ends with "out of memory" for the integer's text and a short trace.
# $1 is the build directory.  Some 10 s of CPU.
source "$(dirname "$0")/lib/check.sh"

mkdir "$work/src"
cat >"$work/src/Lean.som" <<'PROGRAM'
Lean = (
    run: args = ( | kind v |
        kind := args at: 2.
        "3 squared n times: 2^n digits in base 3, every word of it busy."
        v := 3.
        (args at: 3) asInteger timesRepeat: [v := v * v].
        kind = 'product' ifTrue: [ | p |
            p := v * (v + 1).
            (p - (v * v) = v) println].
        kind = 'division' ifTrue: [ | d w |
            d := v + 1.
            w := v * d + 7.
            (w / d = v) println.
            (w \\ d = 7) println].
        kind = 'text' ifTrue: [ | t |
            t := v printString.
            t size println.
            (t asInteger = v) println].
        'done' println )
)
PROGRAM
"$build/stc" -cp "$work/src" -o "$work/t.im" || fail "stc"

# runs LIMIT KIND SQUARINGS: the program under the limit; its standard
# output and error in $work/KIND.out and .err, its status in $status and
# its peak resident memory in $peakKb.
runs() {
  local limit=$1 kind=$2
  peakKb=$(ENGINE_MEMORY_LIMIT=$limit python3 - "$build/engine" "$work/t.im" "$kind" "$3" "$work/$kind" <<'PY'
import resource, subprocess, sys
engine, image, kind, squarings, out = sys.argv[1:]
with open(out + '.out', 'w') as o, open(out + '.err', 'w') as e:
    status = subprocess.run(['timeout', '-s', 'KILL', '200', engine, '-noherald', image, 'Lean', kind, squarings],
                            stdout=o, stderr=e).returncode
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, status)
PY
)
  status=${peakKb#* } peakKb=${peakKb% *}
}

# answers LIMIT_MB KIND SQUARINGS EXPECTED: the program prints EXPECTED (its
# lines joined by spaces) within the limit.
answers() {
  local mb=$1 kind=$2 squarings=$3 expected=$4
  runs "${mb}m" "$kind" "$squarings"
  [ "$status" = 0 ] || fail "$kind at ${mb}m: status $status: $(head -c 300 "$work/$kind.err")"
  [ "$(tr '\n' ' ' <"$work/$kind.out")" = "$expected " ] || fail "$kind at ${mb}m printed $(cat "$work/$kind.out")"
  [ "$peakKb" -le $((mb * 1024)) ] || fail "$kind at ${mb}m: a peak of $peakKb KB"
}

# Factors of 1.6 MB, whose transform takes 48 MB; a quotient of 0.8 MB by a
# divisor as long, through its reciprocal and their transforms; and the
# 2-million-digit text of a 0.8 MB integer, both ways, through the powers of
# 10 made ready to divide by.
answers 64 product 23 "true done"
answers 64 division 22 "true true done"
answers 48 text 22 "2001192 true done"

# Old space alone is past this limit: no room for the text's scratch.
runs 32m text 22
[ "$status" = 1 ] || fail "text at 32m: status $status, expected 1"
[ ! -s "$work/text.out" ] || fail "text at 32m printed $(head -c 300 "$work/text.out")"
head -1 "$work/text.err" | grep -qx 'Error: out of memory for the text of an integer' ||
  fail "text at 32m: standard error begins $(head -c 300 "$work/text.err")"
[ "$(wc -l <"$work/text.err")" -le 8 ] || fail "text at 32m: a trace of $(wc -l <"$work/text.err") lines"
[ "$peakKb" -le $((32 * 1024)) ] || fail "text at 32m: a peak of $peakKb KB"

end_of_cases
echo "integer_memory: passed"
