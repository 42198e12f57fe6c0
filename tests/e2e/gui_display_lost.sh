#!/usr/bin/env bash
# The X server dies under a running GUI program (tests/st/programs/
# GuiLost.som): on a server of its own, the program opens a window; the
# server is killed, and started again once the program has seen the
# window go.  The engine must say "display connection lost" once on
# standard error, fail the window, drawing, screen, cursor and clipboard
# primitives, run the rest of the program on, connect to the new server
# and end with status 0.  Skips without Xvfb.  $1 is the build directory.
set -u
build=$(cd "${1:?usage: gui_display_lost.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
command -v Xvfb >/dev/null || { echo "skip: no Xvfb"; exit 77; }
source "$(dirname "$0")/lib/guiProgram.sh"
server=
trap '[ -n "$server" ] && { kill -9 $server; wait $server; } 2>/dev/null; rm -rf "$work"' EXIT

# Starts a server on display $1 and waits (at most a minute: a loaded
# machine can hold it up that long) until it takes connections; fails when
# it ends first, as when the display is taken.
start_server() {
  rm -f "$work/displayfd"
  Xvfb ":$1" -displayfd 3 -screen 0 320x240x24 -nolisten tcp 3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
  server=$!
  for _ in $(seq 600); do
    [ -s "$work/displayfd" ] && return 0
    kill -0 $server 2>/dev/null || break
    sleep 0.1
  done
  { kill $server; wait $server; } 2>/dev/null
  server=
  return 1
}

# The display lies far above those the other scripts' servers are given
# (the lowest free ones): while this one is down, another server started
# meanwhile must not take its number.
display=
for n in $(seq $((600 + $$ % 300)) 7 999); do
  start_server $n && { display=$n; break; }
done
[ -n "$display" ] || { echo "FAIL Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
(cd "$work" && DISPLAY=":$display" exec timeout -k 5 120 "$build/engine" -noherald gui.im GuiLost >out 2>err </dev/null) &
engine=$!
wait_for_line 'window open' || { cat "$work/out" "$work/err"; exit 1; }
kill -9 $server
wait $server 2>/dev/null
server=
wait_for_line 'still computing' || { cat "$work/out" "$work/err"; exit 1; }
start_server "$display" || { echo "FAIL Xvfb did not start again on :$display"; cat "$work/xvfb.log"; exit 1; }
wait $engine
rc=$?
want='window open
window gone
map failed
line failed
screen query failed
cursor failed
clipboard failed
create failed
still computing
a window on the new display'
if [ "$rc" != 0 ] || [ "$(cat "$work/out")" != "$want" ] || [ "$(cat "$work/err")" != "display connection lost" ]; then
  echo "FAIL status $rc"; sed 's/^/  out | /' "$work/out"; sed 's/^/  err | /' "$work/err"
  sed 's/^/  new server | /' "$work/xvfb.log"
  exit 1
fi
echo "ok   GuiLost"
