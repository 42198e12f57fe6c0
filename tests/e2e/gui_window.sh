#!/usr/bin/env bash
# A Smalltalk program opens a window, puts an image into it and reads the
# screen back (tests/st/programs/GuiWindow.som).  Skips when no X display
# can be reached.  $1 is the build directory.
set -u
build=$(cd "${1:?usage: gui_window.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
source "$(dirname "$0")/lib/guiProgram.sh"
run_gui_program GuiWindow $'window mapped\nimage placed\nscreen read back\nwindow destroyed'
echo "ok   GuiWindow"
