# Sourced by the benchmark scripts.  need_built BUILD_DIR FILE TARGET ...:
# ends the script with status 2 when a FILE of BUILD_DIR that it runs is not
# built, naming the targets that build them (./setup.sh run builds only the
# engine and the default image; ./setup.sh builds every target).
need_built() {
  local build=$1 missing=() targets=()
  shift
  while [ $# -ge 2 ]; do
    [ -e "$build/$1" ] || { missing+=("$build/$1"); targets+=("--target $2"); }
    shift 2
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local is="is not built; build it"
  [ ${#missing[@]} -gt 1 ] && is="are not built; build them"
  echo "$0: ${missing[*]} $is first with cmake --build $build ${targets[*]}" \
    "(or ./setup.sh, which builds every target)" >&2
  exit 2
}
