#!/usr/bin/env bash
# The README's GUI program, compiled and run with the README's own
# commands on an X server and window manager of their own; Shift+Z typed
# into its window ends it, the Shift key's own key down passed over.
# Skips without Xvfb, openbox, xprop or xdotool.  First, without a display,
# the GUI examples the README names compile with the classes it says to
# copy with them; GuiPaths, compiled so, runs to its end on its own.  $1 is
# the build directory.
set -u
build=$(cd "${1:?usage: gui_readme.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
readme="$here/../README.md"
source "$(dirname "$0")/lib/guiProgram.sh"
source "$(dirname "$0")/lib/ownX.sh"

copied=(GuiScreen GuiDrawable GuiContext FilesAccessor FilesHolder FilesName)
for class in "${copied[@]}"; do
  grep -q "\`$class\`" "$readme" || { echo "FAIL the README does not name $class"; exit 1; }
done
for example in GuiPicture GuiPaths; do
  mkdir -p "$work/$example"
  for class in "${copied[@]}" "$example"; do cp "$here/st/programs/$class.som" "$work/$example/"; done
  "$build/stc" -cp "$work/$example" -o "$work/$example.im" -main "$example" >"$work/stc.out" 2>&1 &&
    [ ! -s "$work/stc.out" ] || { echo "FAIL $example does not compile alone with the classes the README names";
      cat "$work/stc.out"; exit 1; }
done
echo "ok   the README's GUI examples compile with the classes it names"

need_tools Xvfb openbox xprop xdotool
start_own_x wm

# The program (its indented block, from its first line to the closing
# parenthesis) and the block of commands after it, as written: each but
# the last made where the README's reader stands, then the last run.
mkdir -p "$work/tree/my" "$work/tree/tests/st"
ln -s "$build" "$work/tree/build"
ln -s "$here/st/programs" "$work/tree/tests/st/programs"
awk '/^    GuiHello = \($/ { on = 1 } on { print substr($0, 5) } on && /^    \)$/ { exit }' "$readme" \
  >"$work/tree/my/GuiHello.som"
awk '/^    GuiHello = \($/ { on = 1 } on == 1 && /^    \)$/ { on = 2; next }
     on == 2 && /^    / { print substr($0, 5); seen = 1; next } seen { exit }' "$readme" >"$work/commands"
run=$(tail -1 "$work/commands")
[ -s "$work/tree/my/GuiHello.som" ] && [ "$run" = 'build/engine gui.im' ] || {
  echo "FAIL the README's program or its commands are not found"; cat "$work/commands"; exit 1; }
(cd "$work/tree" && head -n -1 "$work/commands" | bash -e) >"$work/stc.out" 2>&1 && [ ! -s "$work/stc.out" ] || {
  echo "FAIL the README's program does not compile without a word"; cat "$work/stc.out"; exit 1; }
(cd "$work/tree" && exec timeout -k 5 60 bash -c "$run" >"$work/out" 2>"$work/err" </dev/null) &
engine=$!
# Keys go to the focused window: typed until the program's window has them.
for _ in $(seq 100); do
  kill -0 $engine 2>/dev/null || break
  xdotool key shift+z 2>/dev/null
  sleep 0.3
done
end_program 'typed 90'
echo "ok   README's GUI program"

# GuiPaths waits for no script of its own: a few seconds, a minute at most
# on a loaded machine.
(cd "$work" && exec timeout -k 5 60 "$build/engine" -noherald GuiPaths.im >"$work/out" 2>"$work/err" </dev/null)
rc=$?
[ "$rc" = 0 ] && [ "$(tail -1 "$work/out")" = 'window destroyed' ] || {
  echo "FAIL GuiPaths on its own: status $rc"; sed 's/^/  out | /' "$work/out"; sed 's/^/  err | /' "$work/err"; exit 1; }
echo "ok   GuiPaths on its own"
