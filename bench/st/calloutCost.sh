#!/usr/bin/env bash
# The host instructions of one call of each call-out road, counted by
# callgrind over every thread of the engine rather than timed: a quick
# synchronous call, a threaded call and a callback round trip, each run at
# two counts and the difference divided by the calls between them, so that
# start-up and the first call's translation drop out.  Given several
# builds, each figure after the first build's is followed by its ratio to
# that one.
#   bench/st/calloutCost.sh [BUILD_DIR ...]      (default: build)
# FLAVOURS (default "engine-fast engine") and COUNTS (default "1000 3000")
# change what is run.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 0 ] && set -- build
read -r -a flavours <<<"${FLAVOURS:-engine-fast engine}"
read -r low high <<<"${COUNTS:-1000 3000}"
source "$here/../needBuilt.sh"
for build in "$@"; do
  need_built "$build" stc stc
  for f in "${flavours[@]}"; do need_built "$build" "$f" "$f"; done
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# instructions BUILD FLAVOUR IMAGE ROAD N: what callgrind counts in a run of N calls.
instructions() {
  if ! valgrind --tool=callgrind --callgrind-out-file="$work/cg" "$1/$2" -noherald "$3" CalloutCostBench "$4" "$5" \
    >"$work/out" 2>"$work/err"; then
    cat "$work/out" "$work/err" >&2
    exit 1
  fi
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/err"
}

builds=("$@")
printf '%-9s %-12s' road flavour
for i in "${!builds[@]}"; do
  "${builds[$i]}/stc" -cp "$here/programs" -o "$work/$i.im" >/dev/null
  printf ' %s' "${builds[$i]}"
done
echo
for road in sync threaded callback; do
  for flavour in "${flavours[@]}"; do
    printf '%-9s %-12s' "$road" "$flavour"
    first=
    for i in "${!builds[@]}"; do
      a=$(instructions "${builds[$i]}" "$flavour" "$work/$i.im" "$road" "$low")
      b=$(instructions "${builds[$i]}" "$flavour" "$work/$i.im" "$road" "$high")
      per=$(((b - a) / (high - low)))
      if [ -z "$first" ]; then
        first=$per
        printf ' %8s' "$per"
      else
        printf ' %8s %6s' "$per" "$(awk "BEGIN{printf \"%.3f\", $per / $first}")"
      fi
    done
    echo
  done
done
