#!/usr/bin/env bash
# Runs one program of the end-to-end suite on the engine and compares its
# standard output and exit status with the expected ones.
#   run.sh ENGINE IMAGE NAME WORKDIR
# IMAGE is the suite's image, build/st/suite.im, which ctest's st.compile
# writes (or build/stc -cp tests/st/programs -o build/st/suite.im); NAME a
# program of tests/st/programs with an expected/NAME.out; WORKDIR takes the
# copy of the image and the outputs, and the program runs there, so that
# the files it writes (GuiPicture.xrgb, a print job's PDF, stack.txt) land
# there too, e.g.
#   tests/st/run.sh build/engine build/st/suite.im Gui /tmp/st
# expected/NAME.out is the output; NAME.status the exit status (default 0);
# NAME.args more arguments after the class name; NAME.options engine options
# before the image; NAME.err the standard error
# (error reports and stack traces); NAME.restart.out the output of starting
# the image again after the program saved it.
set -u
if [ $# -ne 4 ]; then
  echo "usage: $0 ENGINE IMAGE NAME WORKDIR   (IMAGE: build/st/suite.im, NAME: a program with an expected/NAME.out)" >&2
  exit 2
fi
engine=$1 image=$2 name=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
[ -f "$image" ] || {
  echo "$0: no image $image: write it first with $(dirname "$engine")/stc -cp $here/programs -o $image" \
    "(as ctest's st.compile does)" >&2
  exit 2
}
exp=${ST_EXPECTED_DIR:-$here/expected}
mkdir -p "$work"
work=$(cd "$work" && pwd)
case "$engine" in */*) engine=$(cd "$(dirname "$engine")" && pwd)/$(basename "$engine") ;; esac
img=$work/$name.im
cp "$image" "$img"
args=() options=()
[ -f "$exp/$name.args" ] && read -r -a args < "$exp/$name.args"
[ -f "$exp/$name.options" ] && read -r -a options < "$exp/$name.options"
want=0
[ -f "$exp/$name.status" ] && want=$(cat "$exp/$name.status")
fail=0
# Translated runs also count the blocks the translator refused, which must be
# none: a refused block runs interpreted, correct but slow.
jitStats=
[ -z "${ENGINE_PPC_INTERPRET:-}" ] && jitStats=$work/$name.jit && rm -f "$jitStats"
(cd "$work" && ENGINE_PPC_JIT_STATS=$jitStats timeout -s KILL 280 "$engine" -noherald "${options[@]}" "$img" "$name" \
  "${args[@]}" >"$work/$name.out" 2>"$work/$name.err")
status=$?
if [ -n "$jitStats" ] && [ -f "$jitStats" ] && ! grep -qx 'failures 0' "$jitStats"; then
  echo "$name: the translator refused blocks ($(grep '^failures' "$jitStats"))"
  fail=1
fi
if [ "$status" != "$want" ]; then
  echo "$name: exit status $status, expected $want"
  fail=1
fi
diff -u "$exp/$name.out" "$work/$name.out" || fail=1
if [ -f "$exp/$name.err" ]; then
  diff -u "$exp/$name.err" "$work/$name.err" || fail=1
elif grep -q '^Assert fail @ ' "$work/$name.err"; then
  echo "$name: a check failed"
  fail=1
fi
if [ -f "$exp/$name.restart.out" ]; then
  (cd "$work" && timeout -s KILL 280 "$engine" -noherald "$img" >"$work/$name.restart" 2>>"$work/$name.err")
  diff -u "$exp/$name.restart.out" "$work/$name.restart" || fail=1
fi
if [ $fail != 0 ]; then
  echo "--- standard error of $name:"
  cat "$work/$name.err"
  exit 1
fi
echo "$name: passed"
