#!/usr/bin/env bash
# Kernel Strings as the GUI's text (tests/st/programs/GuiText.som), on an X
# server of its own: 'Grüße €' drawn from its UTF-8 bytes looks as drawn from
# its UTF-16 units (read from the screen by another client), bytes that are
# no UTF-8 and lone surrogates as U+FFFD in their place, the letters after
# them kept; it goes to xclip
# as the same UTF-8, and text xclip puts comes back as the same String; a
# window resized to 100000 is 32767 wide.  Skips without Xvfb, xwd or xclip.
# $1 is the build directory.
set -u
build=$(cd "${1:?usage: gui_text.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
source "$(dirname "$0")/lib/guiProgram.sh"
source "$(dirname "$0")/lib/ownX.sh"
need_tools Xvfb xwd xclip python3
start_own_x

start_program GuiText
wait_for_line 'clipboard put' || { cat "$work/err"; exit 1; }
# The two bands (the window's white content starts at 10, 10; the screen
# is black around it): black text on white in both, pixel for pixel.  The
# program waits 80 s for the clipboard to change: on a loaded machine one
# read of the screen (xwd and python3) can take many seconds.
inked() { grep -q ffffff "$1" && grep -q 000000 "$1"; }
start=$SECONDS
while [ $((SECONDS - start)) -lt 40 ]; do
  screen_pixels 10 14 200 20 >"$work/utf8-band"
  screen_pixels 10 54 200 20 >"$work/units-band"
  screen_pixels 10 94 200 20 >"$work/bad-band"
  screen_pixels 10 134 200 20 >"$work/replaced-band"
  screen_pixels 10 174 200 20 >"$work/lone-band"
  inked "$work/units-band" && cmp -s "$work/utf8-band" "$work/units-band" &&
    inked "$work/replaced-band" && cmp -s "$work/bad-band" "$work/replaced-band" &&
    cmp -s "$work/lone-band" "$work/replaced-band" && break
  sleep 0.1
done
inked "$work/units-band" || { echo "FAIL no text drawn from the units"; exit 1; }
cmp -s "$work/utf8-band" "$work/units-band" || { echo "FAIL the UTF-8 text is drawn otherwise than its characters"; exit 1; }
inked "$work/replaced-band" || { echo "FAIL no text drawn from U+FFFD's units"; exit 1; }
cmp -s "$work/bad-band" "$work/replaced-band" || { echo "FAIL bytes that are no UTF-8 are drawn otherwise than U+FFFD"; exit 1; }
cmp -s "$work/lone-band" "$work/replaced-band" || { echo "FAIL lone surrogates are drawn otherwise than U+FFFD"; exit 1; }
got=$(timeout 20 xclip -selection clipboard -o)
[ "$got" = 'Grüße €' ] || { echo "FAIL xclip read '$got'"; printf '%s' "$got" | od -c | head; exit 1; }
printf '%s' '€ and ü from xclip' | timeout 20 xclip -selection clipboard -loops 1 >/dev/null 2>&1 &
end_program "text drawn
clipboard put
clipboard now '€ and ü from xclip'
width 32767"
echo "ok   GuiText"
