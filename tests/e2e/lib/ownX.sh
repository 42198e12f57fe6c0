# Shared by the end-to-end scripts that need an X server of their own, so
# that they run beside other GUI tests under a parallel ctest: sourced after
# guiProgram.sh (for $work).
#
# need_tools TOOL...: ends the script as skipped (status 77, which ctest
# counts as a skip) when a tool is missing.
need_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "skip: no $tool"; exit 77; }
  done
}

# start_own_x [WM]: starts Xvfb (320x240, depth 24) on a free display and
# exports DISPLAY; with WM set, openbox too, waiting until it manages the
# screen.  Both stop when the script ends, and so does a program still
# running then.
server= manager= engine=
trap '{ [ -n "$engine" ] && kill $engine; [ -n "$manager" ] && kill $manager; [ -n "$server" ] && kill $server
        wait; } 2>/dev/null; rm -rf "$work"' EXIT
start_own_x() {
  Xvfb -displayfd 3 -screen 0 320x240x24 -nolisten tcp 3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
  server=$!
  for _ in $(seq 100); do [ -s "$work/displayfd" ] && break; sleep 0.1; done
  [ -s "$work/displayfd" ] || { echo "FAIL Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
  export DISPLAY=":$(cat "$work/displayfd")"
  [ -n "${1:-}" ] || return 0
  openbox >"$work/openbox.log" 2>&1 &
  manager=$!
  for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && return 0; sleep 0.1; done
  echo "FAIL openbox did not start"; cat "$work/openbox.log"; exit 1
}

# line_after PREFIX: waits (at most 30 s, while the program runs) for a
# line of $work/out that starts with PREFIX and prints the rest of it.
line_after() {
  local rest
  for _ in $(seq 300); do
    rest=$(sed -n "s/^$1//p" "$work/out" 2>/dev/null | head -1)
    [ -n "$rest" ] && { echo "$rest"; return 0; }
    kill -0 $engine 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# start_program PROGRAM: runs PROGRAM of gui.im in $work in the background,
# its output in $work/out and $work/err; $engine is its process id.
start_program() {
  (cd "$work" && exec timeout -k 5 120 "$build/engine" -noherald gui.im "$1" >out 2>err </dev/null) &
  engine=$!
}

# end_program WANT: waits for the program and fails the script unless it
# ended with status 0 and printed WANT.
end_program() {
  wait $engine
  local rc=$?
  if [ "$rc" != 0 ] || [ "$(cat "$work/out")" != "$1" ]; then
    echo "FAIL status $rc"; sed 's/^/  out | /' "$work/out"; sed 's/^/  err | /' "$work/err"
    exit 1
  fi
}

# screen_pixels X Y W H: the screen's rectangle as rows of RRGGBB words,
# read by another client (xwd).
screen_pixels() {
  xwd -root -silent 2>/dev/null | python3 "$(dirname "${BASH_SOURCE[0]}")/xwdPixels.py" - "$@"
}
