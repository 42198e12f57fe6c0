#!/usr/bin/env bash
# Characters the keyboard map lacks, typed quickly (xdotool maps a spare key
# code to each in turn, 12 ms apart), each arrive as typed
# (tests/st/programs/GuiKeys.som): a key is looked up as soon as its event
# arrives, before its code is mapped to the next character.  That is a
# race with the typing client, so a round may be typed again (at most ten
# rounds; reading the keys at the next heartbeat loses most of each round),
# and the typing client runs at the lowest priority: on a loaded machine
# it must not map the next character while the engine waits for a CPU,
# which would lose a key that the engine looks up as soon as it runs.
# On an X server and window manager of its own; skips without Xvfb,
# openbox, xprop or xdotool.  $1 is the build directory.
set -u
build=$(cd "${1:?usage: gui_keys.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
source "$(dirname "$0")/lib/guiProgram.sh"
source "$(dirname "$0")/lib/ownX.sh"
need_tools Xvfb openbox xprop xdotool
start_own_x wm

want='typed 252 233 8364 97 98'
start_program GuiKeys
xid=$(line_after 'typing into ') || { echo "FAIL no window to type into"; cat "$work/out" "$work/err"; exit 1; }
# Each round waits (at most 5 s) for its line: a window manager still
# taking the window on may keep the focus elsewhere for a moment.
for round in $(seq 10); do
  xdotool windowfocus --sync "$xid" 2>/dev/null
  nice -n 19 xdotool type --delay 12 'üé€ab'
  for _ in $(seq 50); do [ "$(grep -c '^typed' "$work/out")" -ge "$round" ] && break; sleep 0.1; done
  grep -qx "$want" "$work/out" && break
done
touch "$work/keys-done"
wait $engine
grep -qx "$want" "$work/out" || {
  echo "FAIL no round of five arrived whole"; sed 's/^/  out | /' "$work/out"; sed 's/^/  err | /' "$work/err"; exit 1; }
echo "ok   GuiKeys ($(grep -c '^typed' "$work/out") rounds)"
