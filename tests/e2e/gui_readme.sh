#!/usr/bin/env bash
# The README's GUI program, compiled and run with the README's own two
# commands on an X server and window manager of their own; a key typed
# into its window ends it.  Skips without Xvfb, openbox, xprop or xdotool.
# $1 is the build directory.
set -u
build=$(cd "${1:?usage: gui_readme.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
readme="$here/../README.md"
source "$(dirname "$0")/lib/guiProgram.sh"
source "$(dirname "$0")/lib/ownX.sh"
need_tools Xvfb openbox xprop xdotool
start_own_x wm

# The program (its indented block, from its first line to the closing
# parenthesis) and the two command lines after it, as written.
mkdir -p "$work/tree/my" "$work/tree/tests/st"
ln -s "$build" "$work/tree/build"
ln -s "$here/st/programs" "$work/tree/tests/st/programs"
awk '/^    GuiHello = \($/ { on = 1 } on { print substr($0, 5) } on && /^    \)$/ { exit }' "$readme" \
  >"$work/tree/my/GuiHello.som"
commands=$(grep -E '^    build/(stc -cp tests/st/programs:my|engine gui\.im)' "$readme" | sed 's/^    //')
[ -s "$work/tree/my/GuiHello.som" ] && [ "$(echo "$commands" | wc -l)" = 2 ] || {
  echo "FAIL the README's program or its commands are not found"; exit 1; }
(cd "$work/tree" && eval "$(echo "$commands" | head -1)") >"$work/stc.out" 2>&1 || {
  echo "FAIL the README's program does not compile"; cat "$work/stc.out"; exit 1; }
(cd "$work/tree" && exec timeout -k 5 60 bash -c "$(echo "$commands" | tail -1)" >"$work/out" 2>"$work/err" </dev/null) &
engine=$!
# Keys go to the focused window: typed until the program's window has them.
for _ in $(seq 100); do
  kill -0 $engine 2>/dev/null || break
  xdotool key x 2>/dev/null
  sleep 0.3
done
end_program 'typed 120'
echo "ok   README's GUI program"
