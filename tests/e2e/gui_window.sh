#!/usr/bin/env bash
# A Smalltalk program opens a window, puts an image into it and reads the
# screen back (tests/st/programs/GuiWindow.som).  Skips when no X display
# can be reached.  $1 is the build directory.
set -u
build=$(cd "${1:?usage: gui_window.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/stc" -cp "$here/st/programs" -o "$work/gui.im" >"$work/stc.out" 2>&1 || {
  echo "FAIL the programs do not compile"; cat "$work/stc.out"; exit 1; }
timeout 120 "$build/engine" -noherald "$work/gui.im" GuiWindow >"$work/out" 2>"$work/err" </dev/null
rc=$?
if [ "$(cat "$work/out")" = "no display" ]; then
  echo "skip: no X display"
  exit 0
fi
want=$'window mapped\nimage placed\nscreen read back\nwindow destroyed'
if [ "$rc" != 0 ] || [ "$(cat "$work/out")" != "$want" ]; then
  echo "FAIL status $rc"; sed 's/^/  out | /' "$work/out"; sed 's/^/  err | /' "$work/err"
  exit 1
fi
echo "ok   GuiWindow"
