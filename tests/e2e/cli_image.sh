#!/usr/bin/env bash
# The engine binary run as a process on image files: -v, a missing image, no
# image at all, a truncated one and files that are no image.  $1 is the build directory.
source "$(dirname "$0")/lib/check.sh"
image="$build/resource.im"

check "version without an image" 0 $'^\tFrom version: 0 platform: 0 release: 0.1 flags: 0$' -v
check "version names the engine" 0 $'^\tQV   version: 63 platform: 39 release: 63.13 flags: 3$' -v
check "version of an image" 0 $'^\tFrom version: 63 platform: 39 release: 63.13 flags: 3$' -v "$image"
# -v reads the header only for its identification: a header that cannot be
# loaded is not reported and the status stays 0.
head -c 100 "$image" >"$work/short-v.im"
check "version of a truncated header" 0 $'^\tFrom version: ' -v "$work/short-v.im"
if grep -Eq 'Unable to read|load image' "$work/out"; then
  echo "FAIL version of a truncated header: reported"; failures=$((failures + 1))
fi
cp "$image" "$work/damaged-v.im"
printf '\x0d\x00\x00\x00' | dd of="$work/damaged-v.im" bs=1 seek=116 conv=notrunc status=none
check "version of an inconsistent header" 0 $'^\tFrom version: 63 ' -v "$work/damaged-v.im"
if grep -Eq "Can.t load image" "$work/out"; then
  echo "FAIL version of an inconsistent header: reported"; failures=$((failures + 1))
fi
check_error "missing image" 7 '^Error: Can.t open .*no-such\.im: No such file or directory$' "$work/no-such.im"
check_error "missing image shows usage" 7 '^usage: engine ' "$work/no-such.im"
check_error "an error is the first line, with or without -noherald" 7 '^Error: Can.t open' -noherald "$work/no-such.im"
[ "$(head -c 6 "$work/err")" = "Error:" ] || fail "the report begins with its herald"
head -c 100 "$image" >"$work/short.im"
check_error "truncated header" 1 '^Unable to read the image file\. File may be truncated\.$' "$work/short.im"
head -c 1000 "$image" >"$work/body.im"
check_error "truncated body" 1 '^Unable to read the image file\. File may be truncated\.$' "$work/body.im"
grep -q 'Insufficient memory' "$work/err" && fail "a truncated body is reported as a want of memory"
: >"$work/empty.im"
check_error "empty file" 1 '^Unable to read the image file\. File may be truncated\.$' "$work/empty.im"
check_error "a directory is no image" 7 '^Error: Can.t open .*: Is a directory$' "$work"
printf 'Hello = (\n    run = ( %shi%s println )\n)\n' "'" "'" >"$work/Hello.som"
check_error "a class file says how to compile it" 2 '^Error: The file is a class file, not an image: compile it into an image with stc' "$work/Hello.som"
head -c 3000 "$(dirname "$0")/cli.sh" >"$work/text.im"
check_error "a text file is no image" 2 '^Error: The file is text, not an image\.$' "$work/text.im"
# A file of another kind altogether (an executable, zeros) bears none of an
# image header's marks: it is no image, not an image of another kind.
check_error "an executable is no image" 2 '^Error: The file is not an image\.$' "$engine"
head -c 4096 /dev/zero >"$work/zeros.im"
check_error "zeros are no image" 2 '^Error: The file is not an image\.$' "$work/zeros.im"
# An image of another type is still one.
cp "$image" "$work/type.im"
printf '\x07' | dd of="$work/type.im" bs=1 seek=40 conv=notrunc status=none
check_error "an image of another type" 3 '^Error: Your image file is not compatible with the virtual machine\.$' "$work/type.im"
# Cut within the body's first sections (the large and fixed tables come
# before old space): truncated, with no source position and no want of space.
for keep in 512 530; do
  head -c $keep "$image" >"$work/cut-$keep.im"
  check_error "cut after $keep bytes" 1 '^Unable to read the image file\. File may be truncated\.$' "$work/cut-$keep.im"
  grep -q 'Space could not be allocated' "$work/err" && fail "cut after $keep bytes: told as a want of space"
done
# An image stc wrote for another kernel level (an older stc left byte 46
# zero) is refused with both levels, unless any image type is accepted.
for level in 0 200; do
  cp "$image" "$work/level.im"
  printf "\\x$(printf %02x $level)" | dd of="$work/level.im" bs=1 seek=46 conv=notrunc status=none
  [ $level = 0 ] && age=older || age=newer
  check_error "an image of kernel level $level" 3 \
    "^Error: The image was written by an? $age stc for kernel level $level; this engine runs kernel level [0-9]+: compile the program again" \
    "$work/level.im"
done
check "any image type: kernel level 200 too" 0 '^Hello from Smalltalk$' -o 0x40000 -noherald "$work/level.im"

# With no image name the default image beside the engine is used.
(cd "$work" && "$engine" >"$work/out" 2>&1 </dev/null)
if grep -Eq "No image filename supplied|Can't open|Unable to read" "$work/out"; then
  echo "FAIL default image is used"; sed 's/^/  | /' "$work/out" | head; failures=$((failures + 1))
else
  echo "ok   default image is used"
fi

# An engine without a default image beside it, given no image name.
mkdir "$work/bin"
cp "$engine" "$work/bin/engine"
engine="$work/bin/engine"
check_error "no image at all" 7 '^Error: No image filename supplied\.$'

end_of_cases
