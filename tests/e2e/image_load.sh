#!/usr/bin/env bash
# The engine binary on image files: the default image loads, runs its demo
# program to the end and exits with status 0, a missing image is an option error, a
# truncated or damaged image a fatal report with a non-zero status; the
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
expect "missing image" 7 "Can't open $scratch/none.im: No such file or directory" -- "$scratch/none.im"
# Only a regular file is an image: a directory or a FIFO is refused at once
# (a FIFO would otherwise wait for a writer for ever).
mkdir "$scratch/dir.im"
expect "directory as image" 7 "Can't open $scratch/dir.im: Is a directory" -- "$scratch/dir.im"
mkfifo "$scratch/fifo.im"
expect "FIFO as image" 7 "Can't open $scratch/fifo.im: not a regular file" -- "$scratch/fifo.im"
head -c 300 "$image" >"$scratch/short-header.im"
expect "short header" 1 "Unable to read the image file" -- "$scratch/short-header.im"
head -c $((size / 2)) "$image" >"$scratch/half.im"
expect "truncated body" 1 "Unable to read the image file. File may be truncated." -- "$scratch/half.im"

# A new space larger than a survivor space can be: the report names the field.
cp "$image" "$scratch/new-space.im"
printf '\x00\x00\x00\x80' | dd of="$scratch/new-space.im" bs=1 seek=84 conv=notrunc status=none
expect "new space too large" 2 "new space holds 2147483648 bytes; a survivor space holds at most 1024 MiB" -- \
  "$scratch/new-space.im"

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
