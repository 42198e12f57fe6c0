# Shared by the end-to-end scripts that run the engine binary as a process.
# Sourced with the build directory as $1, it sets $build, $engine (the
# normal engine; a script may point it elsewhere) and $work, a scratch
# directory removed on exit.
set -u
build=$(cd "${1:?usage: $(basename "$0") BUILD_DIR}" && pwd)
engine="$build/engine"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# fail WHAT: counts a failed case and says what failed.
fail() { echo "FAIL: $1"; failures=$((failures + 1)); }

# end_of_cases: ends the script, failed when any case failed.
end_of_cases() { [ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }; }

# check NAME STATUS PATTERN ARGS...: runs the engine with ARGS and expects
# exit status STATUS, a line of standard output matching the extended
# regular expression PATTERN, and nothing on standard error.
check() {
  local name=$1 want=$2 pattern=$3; shift 3
  (cd "$work" && "$engine" "$@" >"$work/out" 2>"$work/err" </dev/null)
  local got=$?
  local bad=
  [ "$got" -eq "$want" ] || bad="status $got, expected $want"
  grep -Eq -- "$pattern" "$work/out" || bad="$bad; output does not match /$pattern/"
  [ -s "$work/err" ] && bad="$bad; wrote to standard error"
  if [ -n "$bad" ]; then
    echo "FAIL $name: $bad"; sed 's/^/  | /' "$work/out" "$work/err" | head -20
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}
