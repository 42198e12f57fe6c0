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
check() { check_streams out err "$@"; }

# check_error NAME STATUS PATTERN ARGS...: the same for a report the engine
# makes: PATTERN matches a line of standard error, standard output stays
# empty, and the report names no source file of the engine.
check_error() { check_streams err out "$@"; }

# wait_running FILE: waits up to a minute for a program started in the
# background to print "running" into FILE.
wait_running() {
  for _ in $(seq 1 600); do
    grep -q running "$1" 2>/dev/null && return 0
    sleep 0.1
  done
}

check_streams() {
  local said=$1 silent=$2 name=$3 want=$4 pattern=$5; shift 5
  (cd "$work" && "$engine" "$@" >"$work/out" 2>"$work/err" </dev/null)
  local got=$?
  local bad=
  [ "$got" -eq "$want" ] || bad="status $got, expected $want"
  grep -Eq -- "$pattern" "$work/$said" || bad="$bad; standard $said does not match /$pattern/"
  [ -s "$work/$silent" ] && bad="$bad; wrote to standard $silent"
  [ "$said" = err ] && grep -q 'src/[a-z]*/[A-Za-z]*\.cpp' "$work/err" && bad="$bad; names an engine source file"
  if [ -n "$bad" ]; then
    echo "FAIL $name: $bad"; sed 's/^/  | /' "$work/out" "$work/err" | head -20
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}
