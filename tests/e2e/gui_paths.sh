#!/usr/bin/env bash
# The window and screen paths beside drawing (tests/st/programs/
# GuiPaths.som), on an X server and window manager of their own:
# minimise and restore with their events, a window icon read back with
# xprop, the screen queries, the Edit menu's item states (778) and a timed
# shape display.  Skips without Xvfb, openbox or xprop.  $1 is the build
# directory.
set -u
build=$(cd "${1:?usage: gui_paths.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
source "$(dirname "$0")/lib/guiProgram.sh"
source "$(dirname "$0")/lib/ownX.sh"
need_tools Xvfb openbox xprop
start_own_x wm

# The program minimises its window only once the window manager has taken
# it on (given it a WM_STATE), which a loaded machine can hold up for
# seconds; it goes on when the file managed is there.  The icon is read
# while the program keeps its window: it goes on once the file icon-read
# is there.
start_program GuiPaths handshake
xid=$(line_after 'window ') || { echo "FAIL no window"; sed 's/^/  err | /' "$work/err"; exit 1; }
for _ in $(seq 600); do
  xprop -id "$xid" WM_STATE 2>/dev/null | grep -q 'window state: Normal' && break
  sleep 0.1
done
xprop -id "$xid" WM_STATE 2>/dev/null | grep -q 'window state: Normal' || {
  echo "FAIL the window manager did not take the window on in 60 s"; show_x_state "$xid"; exit 1; }
touch "$work/managed"
xid=$(line_after 'icon set on ') && xprop -id "$xid" _NET_WM_ICON >"$work/icon" 2>&1
touch "$work/icon-read"
end_program 'window '"$xid"'
iconified
dimensions say iconic
restored
icon set on '"$xid"'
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
# The icon as the window manager reads it (xprop draws it; older ones list
# width, height, then the ARGB words).
grep -Eq 'Icon \(2 x 2\)|= 2, 2, 4294901760, 4294901760, 4294901760, 4294901760' "$work/icon" || {
  echo "FAIL the icon"; cat "$work/icon"; exit 1; }
echo "ok   GuiPaths"
