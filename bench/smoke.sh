#!/usr/bin/env bash
# Every benchmark once, at its smallest size, for CI: a benchmark that
# breaks (a fault, a wrong answer, an error it reports) fails the run.
# Times mean nothing here; the benchmarks' own scripts measure.
#   bench/smoke.sh [BUILD_DIR]      (default: build)
# engine_bench and up_bench run each benchmark for one short round; the
# Smalltalk programs of bench/st run once each, and those with a C++ twin
# must print what the twin prints.  Reports that only say the host lacks
# something (no display, no font, no loopback TCP) are not failures.
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "benchmark smoke: $*" >&2; failed=1; }
absent="no X display|no DejaVu Sans|no loopback TCP"

# runBench NAME COMMAND...: one Google Benchmark binary, every benchmark once.
runBench() {
  local name=$1
  shift
  if ! timeout -s KILL 600 "$@" --benchmark_min_time=0.0001 >"$work/$name.out" 2>&1; then
    tail -5 "$work/$name.out" >&2
    fail "$name stopped"
  fi
  grep 'ERROR OCCURRED' "$work/$name.out" | grep -Ev "$absent" >&2 && fail "$name reported errors"
  echo "$name: $(grep -c '^BM_\|^[a-z][A-Za-z]*/' "$work/$name.out") benchmarks ran"
}
runBench engine_bench "$build/bench/engine_bench"
runBench up_bench "$build/bench/up/up_bench" "$build/bench/up/upbench.im" UpBench

"$build/stc" -cp "$here/st/programs" -o "$work/st.im" >/dev/null || fail "bench/st programs do not compile"
twinned=(SendBench FibBench LoopBench BlockBench AllocBench CollectionBench FloatBench BankBench
         NBodyBench SurvivorBench BlockMakeBench TowersBench)
for name in "${twinned[@]}" CallbackBench ThreadedCallBench WaitersBench; do
  cp "$work/st.im" "$work/$name.im"
  if ! out=$(timeout -s KILL 300 "$build/engine" -noherald "$work/$name.im" "$name" 2>&1); then
    echo "$out" | tail -5 >&2
    fail "bench/st $name stopped"
    continue
  fi
  if [[ " ${twinned[*]} " == *" $name "* ]]; then
    twin=$("$build/bench/st/st_twins" "$name")
    [ "$out" = "$twin" ] || fail "bench/st $name printed '$out', its twin '$twin'"
  fi
done
echo "bench/st: $((${#twinned[@]} + 3)) programs ran"
exit $failed
