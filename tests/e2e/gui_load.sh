#!/usr/bin/env bash
# The GUI initialised on the first GUI primitive of a program: the engine's
# own GUI is linked in, so no library beside the engine is searched for or
# loaded (one that is there is ignored); its initGUI creates the input queue
# and the translated method's placeholder then runs the GUI's primitive.
# The library road itself is tested with stand-in libraries in the unit
# tests.  $1 is the build directory.
set -u
build=$(cd "${1:?usage: gui_load.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

"$build/stc" -cp "$here/st/programs" -o "$work/gui.im" >"$work/stc.out" 2>&1 || {
  echo "FAIL the programs do not compile"; cat "$work/stc.out"; exit 1; }

# expect NAME WANT-OUT WANT-ERR: runs the Gui program on $engine.
expect() {
  local name=$1 want=$2 wantErr=$3
  timeout 300 "$engine" -noherald "$work/gui.im" Gui >"$work/out" 2>"$work/err" </dev/null
  local rc=$?
  if [ "$rc" != 0 ] || [ "$(cat "$work/out")" != "$want" ] || [ "$(cat "$work/err")" != "$wantErr" ]; then
    echo "FAIL $name: status $rc"; sed 's/^/  out | /' "$work/out"; sed 's/^/  err | /' "$work/err"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

for flavour in engine engine-assertlg; do
  mkdir -p "$work/$flavour"
  engine=$work/$flavour/$flavour
  cp "$build/$flavour" "$engine"
  expect "$flavour without a GUI library" $'nil\n40\n40' ""
  cp "$build/tests/libfake_gui.so" "$engine""gui.so"
  expect "$flavour with a library beside it" $'nil\n40\n40' ""
done
[ "$failures" = 0 ]
