#!/usr/bin/env bash
# The engine reserves address space for what the image and the options
# need, not for the whole 32-bit span: it runs a program under a limit of
# 2 GiB (ulimit -v).  (image_load checks the report under a limit too small
# for its tables.)  $1 is the build directory.
source "$(dirname "$0")/lib/check.sh"

mkdir "$work/src"
cat >"$work/src/Sums.som" <<'PROGRAM'
Sums = (
    run = ( | s chain |
        s := 0.
        1 to: 300000 do: [:i | s := s + i. chain := Array with: chain with: i].
        s println )
)
PROGRAM
"$build/stc" -cp "$work/src" -o "$work/t.im" || fail "stc"

# Runs the program under a limit in KiB; the status is left in $status.
runLimited() {
  (ulimit -v "$1" && exec "$build/engine" -noherald "$work/t.im" Sums) >"$work/out" 2>&1
  status=$?
}

runLimited $((2 * 1024 * 1024))
[ "$status" = 0 ] || fail "under 2 GiB: status $status: $(head -c 300 "$work/out")"
[ "$(cat "$work/out")" = 45000150000 ] || fail "under 2 GiB the program printed: $(head -c 300 "$work/out")"

end_of_cases
echo "address_space: passed"
