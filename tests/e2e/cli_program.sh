#!/usr/bin/env bash
# What a new user meets compiling and running a program of their own: stc's
# refusals, an image with no program, and an error report on a large
# receiver.  $1 is the build directory.
source "$(dirname "$0")/lib/check.sh"
stc="$build/stc"

# stc_refuses NAME PATTERN ARGS...: stc fails, says PATTERN on standard
# error and leaves no image behind.
stc_refuses() {
  local name=$1 pattern=$2; shift 2
  rm -f "$work/x.im"
  if "$stc" "$@" -o "$work/x.im" >"$work/out" 2>"$work/err"; then
    fail "$name: stc succeeded"
  elif ! grep -Eq -- "$pattern" "$work/err"; then
    fail "$name: standard error does not match /$pattern/"; sed 's/^/  | /' "$work/err" | head -5
  elif [ -e "$work/x.im" ]; then
    fail "$name: an image was written"
  else
    echo "ok   $name"
  fi
}

mkdir -p "$work/my"
cat >"$work/my/Hello.som" <<'SOM'
Hello = (
    run = ( 'Hello, world' println )
)
SOM
stc_refuses "-main names no class" '^stc: error: -main Nosuch: no class of that name' -cp "$work/my" -main Nosuch
mkdir -p "$work/dup"
printf 'Twice = ( | a b a | run = ( ^a ) )\n' >"$work/dup/Twice.som"
stc_refuses "a field named twice" 'Twice.som:1:17: error: a is already a field of Twice' -cp "$work/dup" -main Twice

"$stc" -cp "$work/my" -o "$work/none.im" || fail "an image without -main compiles"
# The hint says what to do: the class's name given after the image runs it.
check_error "an image with no program says so" 1 \
  "^Error: the image has no program: give the class's name after the image on the command line, or compile the image with stc -main CLASS\$" \
  "$work/none.im"
check "its class named after the image runs" 0 '^Hello, world$' "$work/none.im" Hello
"$stc" -cp "$work/my" -o "$work/hello.im" -main Hello || fail "Hello compiles"
check "the program runs" 0 '^Hello, world$' "$work/hello.im"
check_error "a class the image lacks is an error" 1 '^Error: no class Nosuch$' "$work/hello.im" Nosuch
# A class named nearly as one of the image's gets the same "did you mean"
# from the engine as from stc's -main: one rule (stack/nearName.h).
for typed in hello HELLO Hello.som my/Hello.som "$work/my/Hello.som" hellO.som Nosuch; do
  "$stc" -cp "$work/my" -o "$work/x.im" -main "$typed" 2>"$work/err" && fail "stc -main $typed succeeded"
  stcSays=$(sed -n "s/^stc: error: -main .*: no class of that name is on the class path or in the kernel//p" "$work/err")
  "$engine" "$work/hello.im" "$typed" >/dev/null 2>"$work/err"
  engineSays=$(sed -n "s/^Error: no class .*\(; did you mean [A-Za-z]*?\)\$/\1/p" "$work/err")
  want=; [ "$typed" = Nosuch ] || want='; did you mean Hello?'
  if [ "$stcSays" = "$want" ] && [ "$engineSays" = "$want" ]; then echo "ok   did you mean, for $typed"
  else fail "did you mean, for $typed: stc '$stcSays', the engine '$engineSays', wanted '$want'"; fi
done
# The image named as -? shows it, -= and the name apart, or joined.
check "-= IMAGE runs the image's program" 0 '^Hello, world$' -= "$work/hello.im"
check "-=IMAGE runs the image's program" 0 '^Hello, world$' "-=$work/hello.im"

# An error in integer or Double arithmetic is reported from the activation
# that sent the arithmetic: the kernel's frames that widened and retried
# it stay out of the trace, but a program's own Integer method stays in.
cat >"$work/my/Arith.som" <<'SOM'
Arith = (
    run: args = ( | op | op := args at: 2.
        op = 'plus' ifTrue: [3 + nil].
        op = 'times' ifTrue: [3 * 'x'].
        op = 'less' ifTrue: [3 < nil].
        op = 'quotient' ifTrue: [3 / 0].
        op = 'modulo' ifTrue: [3 \\ 0].
        op = 'bitAnd' ifTrue: [3 bitAnd: 'a'].
        op = 'shift' ifTrue: [3 bitShift: nil].
        op = 'large' ifTrue: [(2 raisedTo: 100) - nil].
        op = 'double' ifTrue: [3.5 + nil].
        op = 'own' ifTrue: [3 double] )
)
SOM
printf 'Integer = (\n    double = ( ^self * nil )\n)\n' >"$work/my/Integer.som"
"$stc" -cp "$work/my" -o "$work/arith.im" -main Arith || fail "Arith compiles"
firstFrame() { # OP: the first line of the trace of Arith's OP
  (cd "$work" && "$engine" "$work/arith.im" Arith "$1" 2>&1 >/dev/null </dev/null) | sed -n 2p
}
for op in plus times less quotient modulo bitAnd shift large double; do
  frame=$(firstFrame $op)
  [[ "$frame" == '  Arith>>run: line '* ]] || fail "the trace of $op starts at the program's frame, not '$frame'"
done
frame=$(firstFrame own)
[ "$frame" = '  Integer>>double line 2' ] || fail "a program's own Integer method is in the trace, not '$frame'"

# Option 0x400 traces every send and every failing primitive, as the
# README and -? say: the program's own failure is among the lines.
cat >"$work/my/Probe.som" <<'SOM'
Probe = (
    startOf: n = ( <primitive: 1711> ^'fell back' )
    run = ( (self startOf: 1) println )
)
SOM
"$stc" -cp "$work/my" -o "$work/probe.im" -main Probe || fail "Probe compiles"
(cd "$work" && "$engine" -o 0x400 "$work/probe.im" >"$work/out" 2>"$work/err" </dev/null)
if ! grep -q 'fell back' "$work/out" || ! grep -q -- '---From[A-Za-z]*---a Probe>>startOf: ' "$work/out" ||
   ! grep -Eq '^Prim fail in .*/prim/prUtf8\.cpp @ [0-9]+$' "$work/out"; then
  fail "-o 0x400 traces the sends and the failing primitive"; grep -v '^---From' "$work/out" | head -5 | sed 's/^/  | /'
else
  echo "ok   -o 0x400 traces the sends and the failing primitive"
fi
"$engine" -? | grep -q '0x400 every send and primitive failure' || fail "-? says what 0x400 traces"

cat >"$work/my/Big.som" <<'SOM'
Big = (
    run = ( (Array new: 100000 withAll: 7) foo )
)
SOM
"$stc" -cp "$work/my" -o "$work/big.im" -main Big || fail "Big compiles"
(cd "$work" && "$engine" "$work/big.im" >"$work/out" 2>"$work/err" </dev/null)
status=$?
longest=$(awk '{ if (length($0) > n) n = length($0) } END { print n + 0 }' "$work/err")
if [ "$status" -ne 1 ] || ! grep -q 'does not understand #foo' "$work/err" || [ "$longest" -gt 400 ]; then
  fail "a large receiver is cut in its report (status $status, longest line $longest)"
else
  echo "ok   a large receiver is cut in its report"
fi

end_of_cases
