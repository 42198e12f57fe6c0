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
stc_refuses "-main names no class" '^-main Nosuch: no class of that name' -cp "$work/my" -main Nosuch
mkdir -p "$work/dup"
printf 'Twice = ( | a b a | run = ( ^a ) )\n' >"$work/dup/Twice.som"
stc_refuses "a field named twice" 'Twice.som:1:1: class Twice has the field a twice' -cp "$work/dup" -main Twice

"$stc" -cp "$work/my" -o "$work/none.im" || fail "an image without -main compiles"
check_error "an image with no program says so" 1 '^the image has no program: ' "$work/none.im"
"$stc" -cp "$work/my" -o "$work/hello.im" -main Hello || fail "Hello compiles"
check "the program runs" 0 '^Hello, world$' "$work/hello.im"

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
