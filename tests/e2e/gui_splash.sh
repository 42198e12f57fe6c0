#!/usr/bin/env bash
# -gui shows the splash window while the engine starts, and start-up takes
# it down before the program runs: a program that waits keeps no splash on
# the screen.  Skips when no X display can be reached or xdotool is
# missing.  $1 is the build directory.
source "$(dirname "$0")/lib/check.sh"
if [ -z "${DISPLAY:-}" ] || ! command -v xdotool >/dev/null || ! xdotool getdisplaygeometry >/dev/null 2>&1; then
  echo "skip: no X display"
  exit 0
fi
mkdir -p "$work/my"
cat >"$work/my/Waits.som" <<'SOM'
Waits = (
    run = ( 'waiting' println. (Delay forMilliseconds: 4000) wait. 'done' println )
)
SOM
"$build/stc" -cp "$work/my" -o "$work/waits.im" -main Waits || { echo "FAIL Waits compiles"; exit 1; }
(cd "$work" && exec timeout 60 "$engine" -gui waits.im >"$work/out" 2>"$work/err" </dev/null) &
pid=$!
for _ in $(seq 100); do grep -q waiting "$work/out" 2>/dev/null && break; sleep 0.1; done
sleep 1
if ! kill -0 "$pid" 2>/dev/null; then
  fail "the program ended before the check"
elif xdotool search --onlyvisible --name '^engine splash$' >/dev/null 2>&1; then
  fail "the splash stays up while the program runs"
else
  echo "ok   the splash is down while the program runs"
fi
wait "$pid" || fail "the program ends with status 0"
grep -q '^done$' "$work/out" || fail "the program ran to its end"
end_of_cases
