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
# A file that cannot be opened, is no image or is cut short is refused in
# one line that names it, as command-line programs refuse their arguments,
# without the usage text; each kind of trouble has its status.
# refused NAME STATUS TEXT ARGS...: standard error is the one line
# "engine: TEXT", standard output empty.
refused() {
  local name=$1 want=$2 text=$3; shift 3
  (cd "$work" && "$engine" "$@" >"$work/out" 2>"$work/err" </dev/null)
  local got=$?
  if [ "$got" -ne "$want" ] || [ "$(cat "$work/err")" != "engine: $text" ] || [ -s "$work/out" ]; then
    fail "$name: status $got (want $want), standard error: $(head -c 600 "$work/err")"
  else
    echo "ok   $name"
  fi
}
head -c 100 "$image" >"$work/short.im"
head -c 1000 "$image" >"$work/body.im"
: >"$work/empty.im"
printf 'Hello = (\n    run = ( %shi%s println )\n)\n' "'" "'" >"$work/Hello.som"
head -c 3000 "$(dirname "$0")/cli.sh" >"$work/text.im"
head -c 4096 /dev/zero >"$work/zeros.im"
mkfifo "$work/fifo.im"
ln -s "$work/nowhere.im" "$work/dangling.im"
whole=$(( $(stat -c %s "$image") ))
half=$((whole / 2))
head -c $half "$image" >"$work/half.im"
refused "missing image" 7 "cannot open $work/no-such.im: No such file or directory" "$work/no-such.im"
refused "missing image with -noherald" 7 "cannot open no-such.im: No such file or directory" -noherald no-such.im
refused "a directory" 7 "cannot open $work: Is a directory" "$work"
refused "a named pipe" 7 "cannot open $work/fifo.im: not a regular file" "$work/fifo.im"
refused "a dangling link" 7 "cannot open $work/dangling.im: No such file or directory" "$work/dangling.im"
refused "empty file" 1 "$work/empty.im holds 0 bytes, fewer than the 512 of an image header" "$work/empty.im"
refused "truncated header" 1 "$work/short.im holds 100 bytes, fewer than the 512 of an image header" "$work/short.im"
# Cut within the body, in its first sections (the large and fixed tables
# come before old space) or later: the header tells how long the file is.
for keep in 512 530 1000 $half; do
  head -c $keep "$image" >"$work/cut-$keep.im"
  refused "cut after $keep bytes" 1 "$work/cut-$keep.im holds $keep bytes; its header says $whole" "$work/cut-$keep.im"
done
refused "a class file says how to compile it" 2 \
  "$work/Hello.som is a class file, not an image: compile it into an image with stc first (stc -cp DIR -o prog.im -main CLASS), then run the image" \
  "$work/Hello.som"
refused "a text file is no image" 2 "$work/text.im is text, not an image" "$work/text.im"
# A file of another kind altogether (an executable, zeros) bears none of an
# image header's marks: it is no image, not an image of another kind.
refused "an executable is no image" 2 "$engine is not an image" "$engine"
refused "zeros are no image" 2 "$work/zeros.im is not an image" "$work/zeros.im"
# A file the user may not read (root reads every file: the case runs as
# nobody then).
cp "$image" "$work/unreadable.im"
chmod 600 "$work/unreadable.im"
if [ "$(id -u)" != 0 ]; then
  chmod 000 "$work/unreadable.im"
  refused "an unreadable file" 7 "cannot open $work/unreadable.im: Permission denied" "$work/unreadable.im"
elif command -v setpriv >/dev/null; then
  chmod 755 "$work"
  err=$(setpriv --reuid 65534 --regid 65534 --clear-groups "$engine" "$work/unreadable.im" 2>&1 >/dev/null)
  got=$?
  [ "$got" = 7 ] && [ "$err" = "engine: cannot open $work/unreadable.im: Permission denied" ] &&
    echo "ok   an unreadable file" || fail "an unreadable file: status $got, standard error: $err"
fi
# The whole image, and one longer than its header says, load.
cp "$image" "$work/longer.im"
printf 'tail' >>"$work/longer.im"
check "an image longer than its header says" 0 '^Hello from Smalltalk$' -noherald "$work/longer.im"
# An image of another type is still one.
cp "$image" "$work/type.im"
printf '\x07' | dd of="$work/type.im" bs=1 seek=40 conv=notrunc status=none
check_error "an image of another type" 3 '^Error: Your image file is not compatible with the virtual machine\.$' "$work/type.im"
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
if grep -Eq "No image filename supplied|cannot open|Unable to read|is not an image" "$work/out"; then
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
