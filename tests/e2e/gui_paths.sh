#!/usr/bin/env bash
# The window and screen paths beside drawing (tests/st/programs/
# GuiPaths.som), on an X server and window manager of their own:
# minimise and restore with their events, a window icon read back with
# xprop, the screen queries, the Edit menu's item states (778) and a timed
# shape display.  Skips without
# Xvfb or openbox.  $1 is the build directory.
set -u
build=$(cd "${1:?usage: gui_paths.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
for tool in Xvfb openbox xprop; do
  command -v $tool >/dev/null || { echo "skip: no $tool"; exit 0; }
done
source "$(dirname "$0")/lib/guiProgram.sh"
server= manager=
trap '{ [ -n "$manager" ] && kill $manager; [ -n "$server" ] && kill $server; wait; } 2>/dev/null; rm -rf "$work"' EXIT
Xvfb -displayfd 3 -screen 0 320x240x24 -nolisten tcp 3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
server=$!
for _ in $(seq 100); do [ -s "$work/displayfd" ] && break; sleep 0.1; done
[ -s "$work/displayfd" ] || { echo "FAIL Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(cat "$work/displayfd")"
openbox >"$work/openbox.log" 2>&1 &
manager=$!
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.1; done

# The icon is read while the program runs, after it says it set it.
(for _ in $(seq 300); do
   xid=$(sed -n 's/^icon set on //p' "$work/out" 2>/dev/null)
   if [ -n "$xid" ]; then xprop -id "$xid" _NET_WM_ICON >"$work/icon" 2>&1; break; fi
   sleep 0.05
 done) &
reader=$!
(cd "$work" && timeout 120 "$build/engine" -noherald gui.im GuiPaths >out 2>err </dev/null)
rc=$?
wait $reader
want='iconified
dimensions say iconic
restored
icon set on XID
monitor 320 x 240
stacked
window at point
no window elsewhere
colormap 1 coverage 1
depths 24 32 1
host colours
menu items
shape shown for its time
window destroyed'
got=$(sed 's/^icon set on [0-9]*$/icon set on XID/' "$work/out")
if [ "$rc" != 0 ] || [ "$got" != "$want" ]; then
  echo "FAIL status $rc"; sed 's/^/  out | /' "$work/out"; sed 's/^/  err | /' "$work/err"
  exit 1
fi
# The icon as the window manager reads it (xprop draws it; older ones list
# width, height, then the ARGB words).
grep -Eq 'Icon \(2 x 2\)|= 2, 2, 4294901760, 4294901760, 4294901760, 4294901760' "$work/icon" || {
  echo "FAIL the icon"; cat "$work/icon"; exit 1; }
echo "ok   GuiPaths"
