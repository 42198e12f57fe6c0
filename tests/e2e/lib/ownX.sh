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
# running then.  A loaded machine can hold either up for many seconds, so
# each gets a minute.  The server keeps its state when its last client
# leaves (-noreset): otherwise a short-lived client such as xprop, gone
# before openbox has connected, resets the server, and openbox's connection
# made during the reset is refused.  Keys do not repeat (-r): a typing
# tool held up between a key's press and release would type it again.
server= manager= engine=
trap '{ [ -n "$engine" ] && kill $engine; [ -n "$manager" ] && kill $manager; [ -n "$server" ] && kill $server
        wait; } 2>/dev/null; rm -rf "$work"' EXIT
start_own_x() {
  Xvfb -displayfd 3 -noreset -r -screen 0 320x240x24 -nolisten tcp 3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
  server=$!
  for _ in $(seq 600); do
    [ -s "$work/displayfd" ] && break
    kill -0 $server 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$work/displayfd" ] || { echo "FAIL Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
  export DISPLAY=":$(cat "$work/displayfd")"
  [ -n "${1:-}" ] || return 0
  openbox >"$work/openbox.log" 2>&1 &
  manager=$!
  for _ in $(seq 600); do
    wm_manages_screen && return 0
    kill -0 $manager 2>/dev/null || break
    sleep 0.1
  done
  echo "FAIL openbox did not start"; cat "$work/openbox.log"; exit 1
}

# wm_manages_screen: whether a window manager has taken the screen on: it
# names its check window on the root, which it does only once it redirects
# the root's map requests.  (Before any manager has run, xprop says the
# atom is "no such atom on any window", which must not count.)
wm_manages_screen() {
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id # 0x'
}

# show_x_state [XID]: what the X server and window manager hold, for a
# failure's report: whether openbox still runs and what it said, the root's
# window-manager properties and the window XID's.
show_x_state() {
  { if [ -n "$manager" ] && kill -0 $manager 2>/dev/null; then echo "openbox runs"; else echo "openbox has ended"; fi
    sed 's/^/  openbox | /' "$work/openbox.log"
    xprop -root _NET_SUPPORTING_WM_CHECK _NET_CLIENT_LIST | sed 's/^/  root | /'
    [ -z "${1:-}" ] || xprop -id "$1" | sed 's/^/  window | /'; } 2>&1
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

# start_program PROGRAM [ARG...]: runs PROGRAM of gui.im with ARGs in $work
# in the background, its output in $work/out and $work/err; $engine is its
# process id.
start_program() {
  (cd "$work" && exec timeout -k 5 120 "$build/engine" -noherald gui.im "$@" >out 2>err </dev/null) &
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
