#!/usr/bin/env bash
# A Smalltalk program draws one small picture into a window and into a
# print job (tests/st/programs/GuiPicture.som).  The window's pixels, read
# back from the screen, and the printed page, rendered by pdftoppm, must
# both show the shapes at their places; both are kept as PNG files in
# BUILD_DIR/gui-artifacts for a person to look at.  Skips when no X display
# can be reached.  $1 is the build directory.
set -u
build=$(cd "${1:?usage: gui_picture.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
source "$(dirname "$0")/lib/guiProgram.sh"
run_gui_program GuiPicture $'window drawn\npage drawn' ENGINE_PRINT_FILE="$work/page.pdf"
command -v pdftoppm >/dev/null || { echo "FAIL no pdftoppm"; exit 1; }
pdftoppm -r 72 -singlefile "$work/page.pdf" "$work/page" || { echo "FAIL the page does not render"; exit 1; }
mkdir -p "$build/gui-artifacts"
python3 - "$work/GuiPicture.xrgb" "$work/page.ppm" "$build/gui-artifacts" <<'PY' || exit 1
import struct, sys, zlib

def window(path):
    data = open(path, 'rb').read()
    assert len(data) == 200 * 120 * 4, len(data)
    return 200, 120, lambda x, y: tuple(data[4 * (y * 200 + x) + 1:4 * (y * 200 + x) + 4])

def ppm(path):
    data = open(path, 'rb').read()
    fields, pos = [], 0
    while len(fields) < 4:  # P6 width height maxval, then one whitespace byte
        while data[pos:pos + 1].isspace(): pos += 1
        end = pos
        while not data[end:end + 1].isspace(): end += 1
        fields.append(data[pos:end]); pos = end
    w, h = int(fields[1]), int(fields[2]); pos += 1
    return w, h, lambda x, y: tuple(data[pos + 3 * (y * w + x):pos + 3 * (y * w + x) + 3])

def png(path, w, h, pixel):
    rows = b''.join(b'\0' + bytes(c for x in range(w) for c in pixel(x, y)) for y in range(h))
    chunk = lambda kind, body: struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))
    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)) +
                chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))

def near(a, b, tolerance):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))

# Where the shapes must show, in the picture's own coordinates.
checks = [
    ('background', (5, 5), (255, 255, 255)),
    ('rectangle', (40, 30), (255, 0, 0)),
    ('thick line', (100, 62), (0, 0, 255)),
    ('polygon', (90, 40), (0, 160, 0)),
    ('border', (140, 30), (0, 0, 0)),
    ('wedge centre', (168, 90), (255, 128, 0)),
]
failed = False
for name, path, tolerance, image_pixel in [('window', sys.argv[1], 0, 0), ('page', sys.argv[2], 8, 1)]:
    w, h, pixel = window(path) if name == 'window' else ppm(path)
    png('%s/gui-picture-%s.png' % (sys.argv[3], name), w, h, pixel)
    for what, (x, y), colour in checks:
        if not near(pixel(x, y), colour, tolerance):
            print('FAIL %s: %s at (%d, %d) is %s, not %s' % (name, what, x, y, pixel(x, y), colour)); failed = True
    ink = sum(1 for y in range(80, 112) for x in range(10, 95) if max(pixel(x, y)) < 96)
    if ink < 40:
        print('FAIL %s: the text left %d dark pixels' % (name, ink)); failed = True
    if not near(pixel(100, 90), (7, 254, 4), 8 * image_pixel):
        print('FAIL %s: the image\'s first pixel is %s' % (name, pixel(100, 90))); failed = True
sys.exit(1 if failed else 0)
PY
echo "ok   GuiPicture (gui-artifacts/gui-picture-window.png, gui-picture-page.png)"
