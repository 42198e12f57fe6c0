#!/usr/bin/env bash
# The engine binary run as a process on image files: -v, a missing image, no
# image at all and a truncated one.  $1 is the build directory.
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
check "missing image" 7 '^Error: Can.t open .*no-such\.im: No such file or directory$' "$work/no-such.im"
check "missing image shows usage" 7 '^usage: engine ' "$work/no-such.im"
head -c 100 "$image" >"$work/short.im"
check "truncated header" 1 '^Unable to read the image file\. File may be truncated\.$' "$work/short.im"
head -c 1000 "$image" >"$work/body.im"
check "truncated body" 4 '^Unable to read the image file\. File may be truncated\.$' "$work/body.im"
check "truncated body ends with the heap report" 4 '^Insufficient memory to allocate heap\.$' "$work/body.im"
: >"$work/empty.im"
check "empty file" 1 '^Unable to read the image file\. File may be truncated\.$' "$work/empty.im"
check "a directory is no image" 7 '^Error: Can.t open .*: Is a directory$' "$work"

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
check "no image at all" 7 '^Error: No image filename supplied\.$'

end_of_cases
