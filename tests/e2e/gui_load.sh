#!/usr/bin/env bash
# The GUI loaded on the first GUI primitive of a program: each engine
# program needs none of the window system's libraries to start, and loads
# the library beside it (its own name with "gui.so" appended, which the
# build links to gui.so); its initGUI creates the input queue and the
# translated method's placeholder then runs the GUI's primitive.  A stand-in
# library beside the engine is what it loads; without one, each GUI
# primitive fails and says why.  $1 is the build directory.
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

for flavour in engine engine-assertlg engine-fast; do
  if ldd "$build/$flavour" | grep -q -E 'libX11|libcairo|libpango'; then
    echo "FAIL $flavour needs the window system's libraries to start"; failures=$((failures + 1))
  fi
  mkdir -p "$work/$flavour"
  engine=$work/$flavour/$flavour
  cp "$build/$flavour" "$engine"
  missing="couldn't open $engine""gui.so; error 2"
  expect "$flavour without a GUI library" $'nil\nno GUI\nno GUI' "$missing"$'\n'"$missing"
  cp "$build/tests/libfake_gui.so" "$engine""gui.so"
  expect "$flavour with a stand-in library beside it" $'nil\nno GUI\nno GUI' ""
  cp "$build/gui.so" "$engine""gui.so"
  expect "$flavour with its own GUI library" $'nil\n40\n40' ""
done
[ "$failures" = 0 ]
