# Shared by the end-to-end scripts that run a GUI program of tests/st/programs.
# Expects $build and $here to be set; makes $work (removed on exit) and
# compiles the programs into $work/gui.im.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/stc" -cp "$here/st/programs" -o "$work/gui.im" >"$work/stc.out" 2>&1 || {
  echo "FAIL the programs do not compile"; cat "$work/stc.out"; exit 1; }

# run_gui_program PROGRAM WANT [NAME=VALUE...]: runs PROGRAM in $work with
# the given environment.  Ends the script with a skip when no X display can
# be reached, and with a failure when the status is not 0 or the standard
# output is not WANT.
run_gui_program() {
  local program=$1 want=$2; shift 2
  (cd "$work" && env "$@" timeout 120 "$build/engine" -noherald gui.im "$program" \
    >out 2>err </dev/null)
  local rc=$?
  if [ "$(cat "$work/out")" = "no display" ]; then
    echo "skip: no X display"
    exit 0
  fi
  if [ "$rc" != 0 ] || [ "$(cat "$work/out")" != "$want" ]; then
    echo "FAIL status $rc"; sed 's/^/  out | /' "$work/out"; sed 's/^/  err | /' "$work/err"
    exit 1
  fi
}
