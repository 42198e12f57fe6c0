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

end_of_cases
echo "output failures: passed"
