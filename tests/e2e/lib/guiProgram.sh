# Shared by the end-to-end scripts that run a GUI program of tests/st/programs.
# Expects $build and $here to be set; makes $work (removed on exit) and
# compiles the programs into $work/gui.im.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/stc" -cp "$here/st/programs" -o "$work/gui.im" >"$work/stc.out" 2>&1 || {
  echo "FAIL the programs do not compile"; cat "$work/stc.out"; exit 1; }

# run_gui_program PROGRAM WANT [NAME=VALUE...]: runs PROGRAM in $work with
# the given environment.  Ends the script with a skip (status 77, which
# ctest counts as one) when no X display can be reached, and with a failure when the status is not 0 or the standard
# output is not WANT.
run_gui_program() {
  local program=$1 want=$2; shift 2
  (cd "$work" && env "$@" timeout 120 "$build/engine" -noherald gui.im "$program" \
    >out 2>err </dev/null)
  local rc=$?
  if [ "$(cat "$work/out")" = "no display" ]; then
    echo "skip: no X display"
    exit 77
  fi
  if [ "$rc" != 0 ] || [ "$(cat "$work/out")" != "$want" ]; then
    echo "FAIL status $rc"; sed 's/^/  out | /' "$work/out"; sed 's/^/  err | /' "$work/err"
    exit 1
  fi
}

# wait_for_line LINE [SECONDS]: waits (30 s unless told) until the program
# run in the background as $engine has printed LINE into $work/out;
# otherwise says whether it ended or hangs.
wait_for_line() {
  for _ in $(seq $((${2:-30} * 10))); do
    grep -qx "$1" "$work/out" 2>/dev/null && return 0
    kill -0 $engine 2>/dev/null || { echo "FAIL the program ended before printing '$1'"; return 1; }
    sleep 0.1
  done
  echo "FAIL the program printed no '$1' in ${2:-30} s"
  return 1
}
