#!/usr/bin/env bash
# C functions and libraries bound before a save, used after a restart: a
# function its library answered looks its symbol up again in the library,
# opened again by its path; one made from a bare address, or of a library
# closed before, fails with a message; nothing calls an address of the
# saving run.  Both runs go without address randomisation and the
# restarted one opens another library first, so that it lies where the
# saving run had the test library.  $1 is the build directory.
source "$(dirname "$0")/lib/check.sh"

fixture=$build/tests/libccall_fixture.so other=$build/tests/libccall_other.so
[ -f "$fixture" ] && [ -f "$other" ] || { echo "the test libraries are not built"; exit 77; }
norandom=(setarch "$(uname -m)" -R)
"${norandom[@]}" true 2>/dev/null || norandom=()

mkdir "$work/src"
cat >"$work/src/CRestart.som" <<'PROGRAM'
CRestart = (
    run: args = ( | libc lib answer four later bare abs threaded closing closed |
        libc := CLibrary program.
        lib := CLibrary open: (args at: 2).
        answer := lib function: 'cl_answer' returns: 4 arguments: #().
        four := lib function: 'cl_four' returns: 4 arguments: #(4 4 4 4).
        later := lib function: 'cl_four' returns: 4 arguments: #(4 4 4 4).
        threaded := (lib function: 'cl_sleep_then' returns: 4 arguments: #(4 4)) threaded; yourself.
        bare := CFunction address: (lib addressOf: 'cl_answer') returns: 4 arguments: #().
        abs := libc function: 'abs' returns: 4 arguments: #(4).
        closing := CLibrary open: (args at: 2).
        closed := closing function: 'cl_answer' returns: 4 arguments: #().
        answer call println.
        (four call: 10 with: 1 with: 2 with: 3) println.
        (threaded call: 1 with: 5) println.
        bare call println.
        (abs call: -5) println.
        closed call println.
        closing close.
        (system snapshotWithPolicy: 0) isNil ifTrue: [^'saved' println].
        'restarted' println.
        (((CLibrary open: (args at: 3)) function: 'cl_other' returns: 4 arguments: #(4)) call: 1) println.
        answer call println.
        (four call: 10 with: 1 with: 2 with: 3) println.
        (later callWith: #(1 2 3 4)) println.
        (threaded call: 1 with: 5) println.
        (abs call: -5) println.
        bare call println.
        bare error println.
        closed call println.
        closed error println.
        "Given an address again, the bare function calls it."
        bare address: (lib addressOf: 'cl_answer') returns: 4 arguments: #().
        bare call println )
)
PROGRAM
"$build/stc" -cp "$work/src" -o "$work/t.im" || fail "stc"

expected_saved='42
8
5
42
5
42
saved'
expected_restarted='restarted
10
42
8
-2
5
5
nil
C function bound in an earlier run of the image: give it an address again
nil
the library is closed
42'

for flavour in engine engine-fast; do
  cp "$work/t.im" "$work/$flavour.im"
  timeout -s KILL 60 "${norandom[@]}" "$build/$flavour" -noherald "$work/$flavour.im" CRestart "$fixture" "$other" \
    >"$work/saved.out" 2>"$work/saved.err"
  [ "$(cat "$work/saved.out")" = "$expected_saved" ] || { fail "$flavour: the saving run"; cat "$work/saved.out" "$work/saved.err"; }
  timeout -s KILL 60 "${norandom[@]}" "$build/$flavour" -noherald "$work/$flavour.im" \
    >"$work/restarted.out" 2>"$work/restarted.err"
  if [ "$(cat "$work/restarted.out")" = "$expected_restarted" ] && [ ! -s "$work/restarted.err" ]; then
    echo "ok   $flavour"
  else
    fail "$flavour: the restarted run"
    diff <(echo "$expected_restarted") "$work/restarted.out"
    cat "$work/restarted.err"
  fi
done
end_of_cases
