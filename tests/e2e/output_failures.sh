#!/usr/bin/env bash
# Output that cannot be written ends a program: a full device and a closed
# standard output with a message on standard error and status 1, a pipe
# whose reader has gone quietly with 141.  $1 is the build directory.
source "$(dirname "$0")/lib/check.sh"
image="$build/resource.im"

"$engine" -noherald "$image" >/dev/full 2>"$work/full.err"
status=$?
[ "$status" = 1 ] || fail "/dev/full: status $status, expected 1"
grep -q '^cannot write to standard output: ENOSPC$' "$work/full.err" || fail "/dev/full: $(cat "$work/full.err")"

"$engine" -noherald "$image" >&- 2>"$work/closed.err"
status=$?
[ "$status" = 1 ] || fail "closed output: status $status, expected 1"
grep -q '^cannot write to standard output: EBADF$' "$work/closed.err" || fail "closed output: $(cat "$work/closed.err")"

# A program printing without end into a pipe whose reader leaves.
mkdir "$work/src"
cat >"$work/src/Endless.som" <<'PROGRAM'
Endless = ( run = ( [true] whileTrue: ['a line' println] ) )
PROGRAM
"$build/stc" -cp "$work/src" -o "$work/endless.im" || fail "stc"
timeout -s KILL 120 "$engine" -noherald "$work/endless.im" Endless 2>"$work/pipe.err" | head -1 >/dev/null
status=${PIPESTATUS[0]}
[ "$status" = 141 ] || fail "broken pipe: status $status, expected 141"
[ -s "$work/pipe.err" ] && fail "broken pipe wrote: $(cat "$work/pipe.err")"

# Started with a standard descriptor closed, the first file the program opens
# takes a number above 2 and gets none of the output; the closed descriptor
# still fails as closed.
cat >"$work/src/Opener.som" <<'PROGRAM'
Opener = IOAccessor (
    run = ( | fd |
        Opener inform: (Array with: OpenerHolder with: nil with: IOAccessor).
        fd := Opener open: 'opened.txt' direction: 1 creation: 3 holder: OpenerHolder new.
        'opened as ' print. fd println.
        system errorPrintln: 'a line for standard error' )
    ----
    inform: classes = ( <primitive: 699> ^nil )
    open: path direction: direction creation: creation holder: holder = ( <primitive: 650> ^nil )
)
PROGRAM
cat >"$work/src/OpenerHolder.som" <<'PROGRAM'
OpenerHolder = ( | error | )
PROGRAM
"$build/stc" -cp "$work/src" -o "$work/opener.im" || fail "stc"
# closedStart REDIRECTION STATUS: runs Opener with REDIRECTION and expects
# STATUS and an empty opened.txt.
closedStart() {
  local redirection=$1 want=$2 flavour
  for flavour in engine engine-assertlg engine-fast; do
    rm -f "$work/opened.txt" "$work/run.out" "$work/run.err"
    (cd "$work" && eval "\"$build/$flavour\" -noherald opener.im Opener >run.out 2>run.err $redirection")
    local status=$?
    [ "$status" = "$want" ] || fail "$flavour $redirection: status $status, expected $want"
    [ -s "$work/opened.txt" ] && fail "$flavour $redirection: the file received $(head -c 200 "$work/opened.txt")"
    if [ "$redirection" != '>&-' ]; then
      grep -Eq '^opened as ([3-9]|[1-9][0-9]+)$' "$work/run.out" ||
        fail "$flavour $redirection: printed $(head -c 200 "$work/run.out")"
    fi
  done
}
closedStart '<&-' 0
closedStart '>&-' 1
grep -q '^cannot write to standard output: EBADF$' "$work/run.err" || fail ">&-: $(cat "$work/run.err")"
closedStart '2>&-' 1

end_of_cases
echo "output failures: passed"
