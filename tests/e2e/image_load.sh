#!/usr/bin/env bash
# The engine binary on image files: the default image loads, runs its demo
# program to the end and exits with status 0, a missing or truncated image is
# refused in one line, a damaged image is a fatal report with a non-zero status; the
# gzip-compressed form of the default image loads like the plain one.
set -u
build=${1:?usage: image_load.sh BUILD_DIR}
engine=$build/engine
image=$build/resource.im
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# expect NAME STATUS PATTERN -- ARGS...: exit status and a line of the output.
expect() {
  local name=$1 status=$2 pattern=$3
  shift 4
  local out rc
  out=$(timeout 120 "$engine" "$@" 2>&1)
  rc=$?
  if [ "$rc" != "$status" ] || ! grep -q -- "$pattern" <<<"$out"; then
    echo "FAIL $name: status $rc (want $status), output:"
    echo "$out" | sed 's/^/  | /'
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

[ -f "$image" ] || { echo "FAIL no default image at $image"; exit 1; }
size=$(stat -c %s "$image")

expect "good image runs its demo" 0 "^Hello from Smalltalk$" -- "$image"
expect "the demo computes" 0 "^30 factorial = 265252859812191058636308480000000$" -- "$image"
expect "the demo runs to its end" 0 "^longest word: quick$" -- "$image"
expect "default image found beside the engine" 0 "^Hello from Smalltalk$" --
expect "missing image" 7 "^engine: cannot open $scratch/none.im: No such file or directory$" -- "$scratch/none.im"
# Only a regular file is an image: a directory or a FIFO is refused at once
# (a FIFO would otherwise wait for a writer for ever).
mkdir "$scratch/dir.im"
expect "directory as image" 7 "^engine: cannot open $scratch/dir.im: Is a directory$" -- "$scratch/dir.im"
mkfifo "$scratch/fifo.im"
expect "FIFO as image" 7 "^engine: cannot open $scratch/fifo.im: not a regular file$" -- "$scratch/fifo.im"
head -c 300 "$image" >"$scratch/short-header.im"
expect "short header" 1 "^engine: $scratch/short-header.im holds 300 bytes, fewer than the 512 of an image header$" -- \
  "$scratch/short-header.im"
head -c $((size / 2)) "$image" >"$scratch/half.im"
expect "truncated body" 1 "^engine: $scratch/half.im holds $((size / 2)) bytes; its header says $size$" -- "$scratch/half.im"

# A new space larger than a survivor space can be: the report names the field.
cp "$image" "$scratch/new-space.im"
printf '\x00\x00\x00\x80' | dd of="$scratch/new-space.im" bs=1 seek=84 conv=notrunc status=none
expect "new space too large" 1 "new space holds 2147483648 bytes; a survivor space holds at most 1024 MiB" -- \
  "$scratch/new-space.im"

# header NAME WORD VALUE...: copies of the default image, each with the
# header word at offset WORD set to one VALUE and its checksum made to
# match, as NAME-VALUE.im.
header() {
  python3 - "$image" "$scratch/$1" "${@:2}" <<'PY'
import struct, sys
image, name, word = sys.argv[1], sys.argv[2], int(sys.argv[3])
for value in sys.argv[4:]:
    data = bytearray(open(image, 'rb').read())
    struct.pack_into('<I', data, word, int(value, 0) & 0xFFFFFFFF)
    struct.pack_into('<I', data, 508, sum(data[i] + data[i + 1] * 65536 for i in range(0, 508, 2)) & 0xFFFFFFFF)
    open(f'{name}-{value}.im', 'wb').write(data)
PY
}
# The default image is saved to be promoted, with no perm space: a header
# that gives it one is damaged.  (The file is as long as that header says,
# else it is refused as shorter than its header.)
header perm 188 0x1000
head -c 4096 /dev/zero >>"$scratch/perm-0x1000.im"
expect "perm space in an image saved to be promoted" 1 "^The image file is damaged: it cannot be loaded.$" -- \
  "$scratch/perm-0x1000.im"
# Every word of the header, damaged: an image that loads, or a report that
# says the file is damaged or short (shorter than its header says), or
# names the engine's limit it asks past; never one that blames the engine,
# never a signal.
blamed=0
for word in 56 60 64 76 80 84 88 92 96 100 104 108 112 116 120 124 128 132 136 140 148 152 156 160 164 168 172 176 \
            180 184 188 192 196 200 204 208 212 216 220 224; do
  header word$word $word 0 4 0x1000 0x7ffffffc 0xfffffffc
  for damaged in "$scratch"/word$word-*.im; do
    out=$(timeout 120 "$engine" -noherald "$damaged" 2>&1)
    rc=$?
    if [ $rc -ge 124 ] || grep -q "virtual machine bug\|src/" <<<"$out" ||
       { [ $rc != 0 ] && ! grep -q "The image file is damaged\|File may be truncated\|holds [0-9]* bytes; its header says\|asks for .* MiB\|does not fit" <<<"$out"; }; then
      [ $blamed -lt 5 ] && { echo "FAIL $(basename "$damaged" .im): status $rc, output:"; echo "$out" | head -4 | sed 's/^/  | /'; }
      blamed=$((blamed + 1))
    fi
    rm -f "$damaged"
  done
done
if [ $blamed = 0 ]; then echo "ok   every damaged header word is told as such"; else failures=$((failures + 1)); fi

# Damage the old object table's lowest entry: a class word that names nothing.
cp "$image" "$scratch/bad.im"
printf '\x02\x00\x00\x00' | dd of="$scratch/bad.im" bs=1 seek=$((size - 8)) conv=notrunc status=none
expect "damaged class word" 1 "Bad oop contained in image" -- "$scratch/bad.im"
# It says the file is damaged, and names no place in the engine's source.
expect "damaged image told" 1 "^The image file is damaged: it cannot be loaded.$" -- "$scratch/bad.im"
if timeout 120 "$engine" "$scratch/bad.im" 2>&1 | grep -q "src/"; then
  echo "FAIL damaged image: the report names an engine source file"
  failures=$((failures + 1))
fi

# The same image with a gzip body made by the system gzip, with its name.
head -c 512 "$image" >"$scratch/gz.im"
tail -c +513 "$image" >"$scratch/body"
gzip -c "$scratch/body" >>"$scratch/gz.im"
printf '\x01' | dd of="$scratch/gz.im" bs=1 seek=43 conv=notrunc status=none
expect "gzip body" 0 "^longest word: quick$" -- "$scratch/gz.im"

# A registry class whose entry lost its pointer flag (a 28-byte body) is
# refused at load by both executable flavours, never read as oops.
for slot in 12 24 34; do
  "$build/tools/mkimage" -bytes-class $slot -o "$scratch/bytes-class-$slot.im"
  for flavour in engine engine-assertlg; do
    engine=$build/$flavour
    expect "$flavour: registry class $slot without its pointer flag" 1 "Bad oop contained in image" -- \
      "$scratch/bytes-class-$slot.im"
  done
done

# Too little address space (ulimit -v) for the native code's tables: the
# report says what could not be had, and how much.
engine=$build/engine
(ulimit -v 100000 && expect "address space limited" 1 "Unable to reserve [0-9]* [KM]iB of address space for [a-z]" -- "$image"
 exit $failures) || failures=$((failures + 1))

exit $((failures > 0))
