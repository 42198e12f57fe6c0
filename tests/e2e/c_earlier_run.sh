#!/usr/bin/env bash
# The suite's CEarlierRun without address randomisation, where the
# restarted run's first callback takes the thunk of the saving run's and
# its C heap the saving run's addresses: nothing of the saving run, and
# nothing of a library closed, is called, read or written.  The image is
# started again twice, ending once by freeing the saving run's C memory and
# once by freeing its callback, each refused with the reason.  $1 is the
# build directory.
source "$(dirname "$0")/lib/check.sh"

here=$(cd "$(dirname "$0")/.." && pwd)
fixture=$build/tests/libccall_fixture.so
[ -f "$fixture" ] && [ -f "$build/tests/libccall_other.so" ] || { echo "the test libraries are not built"; exit 77; }
norandom=(setarch "$(uname -m)" -R)
"${norandom[@]}" true 2>/dev/null || norandom=()

mkdir "$work/src"
cp "$here/st/programs/CEarlierRun.som" "$here/st/programs/CTellingPointer.som" "$work/src/"
"$build/stc" -cp "$work/src" -o "$work/t.im" || fail "stc"
expected=$here/st/expected

# run FLAVOUR NAME WANT_STATUS EXPECTED_OUT ERROR_LINE ARGS...
run() {
  local flavour=$1 name=$2 want=$3 out=$4 error=$5; shift 5
  CCALL_FIXTURE=$fixture timeout -s KILL 60 "${norandom[@]}" "$build/$flavour" -noherald "$@" \
    >"$work/out" 2>"$work/err"
  local got=$?
  if [ "$got" -eq "$want" ] && diff <(echo "$out") "$work/out" >/dev/null &&
     { [ -z "$error" ] && [ ! -s "$work/err" ] || [ "$(head -1 "$work/err")" = "$error" ]; }; then
    echo "ok   $flavour: $name"
  else
    fail "$flavour: $name (status $got, expected $want)"
    diff <(echo "$out") "$work/out"
    cat "$work/err"
  fi
}

restarted=$(cat "$expected/CEarlierRun.restart.out")
for flavour in engine engine-fast; do
  cp "$work/t.im" "$work/$flavour.im"
  run "$flavour" "the saving run" 0 "$(cat "$expected/CEarlierRun.out")" "" "$work/$flavour.im" CEarlierRun
  run "$flavour" "restarted, freeing the memory" 1 "$restarted" \
    "Error: C pointer made in an earlier run of the image" "$work/$flavour.im"
  run "$flavour" "restarted, freeing the callback" 1 "${restarted/%the memory/the callback}" \
    "Error: callback made in an earlier run of the image" "$work/$flavour.im" callback
done
end_of_cases
