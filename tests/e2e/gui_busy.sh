#!/usr/bin/env bash
# A window is painted while its program computes and while it waits, though
# it never asks for input (tests/st/programs/GuiBusy.som): another client
# reads the screen in each phase, on an X server of its own.  Skips without
# Xvfb or xwd.  $1 is the build directory.
set -u
build=$(cd "${1:?usage: gui_busy.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
source "$(dirname "$0")/lib/guiProgram.sh"
source "$(dirname "$0")/lib/ownX.sh"
need_tools Xvfb xwd python3
start_own_x

# await_colour PHASE RRGGBB: waits (at most 45 s) until the window's middle
# shows the colour while the program is still in PHASE, then lets it go on.
# The program keeps each phase for 55 s unless told: on a loaded machine
# one read of the screen (xwd and python3) can take many seconds.
await_colour() {
  wait_for_line "$1" || { cat "$work/err"; exit 1; }
  local start=$SECONDS
  while [ $((SECONDS - start)) -lt 45 ]; do
    if [ "$(screen_pixels 70 60 1 1)" = "$2" ]; then
      grep -qx "$3" "$work/out" && { echo "FAIL the program left '$1' before the window showed $2"; exit 1; }
      touch "$work/seen-$4"
      return 0
    fi
    sleep 0.1
  done
  echo "FAIL the window never showed $2 while the program was $1 (it shows $(screen_pixels 70 60 1 1))"
  exit 1
}

start_program GuiBusy
await_colour computing ff0000 waiting red
await_colour waiting 00ff00 done green
end_program $'computing\nwaiting\ndone'
echo "ok   GuiBusy"
