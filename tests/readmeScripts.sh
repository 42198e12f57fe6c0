#!/usr/bin/env bash
# Every script the README names, run briefly on the whole build (a round,
# a program or two, a small memory limit) and judged by what it prints:
# each must end with status 0 and print lines of the shapes listed for it.
# Figures mean nothing here; the scripts themselves measure.  The list of
# scripts is the README's own: one it names that is neither run here nor
# run by another stage of CI named here fails the run, and so does one
# listed here that the README no longer names.
#   tests/readmeScripts.sh [BUILD_DIR]      (default: build)
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd) || exit 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export build work
cd "$root"
failures=0
fail() { echo "FAIL $1"; failures=$((failures + 1)); }

# Run here: the command, run by bash in the tree ($build the build, $work
# a scratch directory), and the lines its output must hold, one extended
# regular expression a line.
declare -A command want
num='[0-9]+(\.[0-9]+)?'
command[bench/st/run.sh]='PROGRAMS="FibBench SendBench" bench/st/run.sh "$build"'
want[bench/st/run.sh]="^FibBench( +$num){6}\$
^SendBench( +$num){6}\$
^geometric mean of the ratios over 2 benchmarks: "
command[bench/st/versus.sh]='ROUNDS=1 PROGRAMS=FibBench bench/st/versus.sh "$build" "$build"'
want[bench/st/versus.sh]="^not pinned; 1 rounds; load average at the start: 
^FibBench( +$num){5}\$
^geometric mean of old/new over 1 programs: $num
^start-up in every figure: $num s of a twin, $num s of today's engine"
command[bench/st/zone.sh]='ROUNDS=1 bench/st/zone.sh "$build"'
want[bench/st/zone.sh]="^20( +$num){3}\$
^100( +$num){3}\$"
command[bench/st/runaway.sh]='LIMIT=64m bench/st/runaway.sh "$build"'
want[bench/st/runaway.sh]="^runaway to out of memory: user $num s, system $num s, cpu $num s\$"
command[bench/st/delays.sh]='bench/st/delays.sh "$build"'
want[bench/st/delays.sh]="^4000 waiters: [0-9]+ ms, $num s of CPU\$
^8000 waiters: [0-9]+ ms, $num s of CPU\$"
command[bench/st/fullgc.sh]='bench/st/fullgc.sh "$build"'
want[bench/st/fullgc.sh]="^[^ ]+ +[0-9]+ +1\.00\$"
command[bench/st/crossing.sh]='bench/st/crossing.sh "$build"'
want[bench/st/crossing.sh]="^direct C +$num +1 +- +$num +$num\$
^engine-fast:[^ ]+( +$num){5}\$
^engine:[^ ]+( +$num){5}\$
^ctypes +$num +$num +- +$num +$num\$"
command[bench/st/calloutCost.sh]='FLAVOURS=engine-fast COUNTS="100 300" bench/st/calloutCost.sh "$build" "$build"'
want[bench/st/calloutCost.sh]="^road +flavour +[^ ]+ +[^ ]+\$
^sync +engine-fast +[0-9]+ +[0-9]+ +$num\$
^threaded +engine-fast +[0-9]+ +[0-9]+ +$num\$
^callback +engine-fast +[0-9]+ +[0-9]+ +$num\$"
command[bench/up/ratios.sh]='ROUNDS=1 bench/up/ratios.sh "$build"'
want[bench/up/ratios.sh]="^  user/built-in $num  user add/built-in $num  user add/Smalltalk add $num\$
^  ns per call: user $num  built-in $num  user add $num  Smalltalk add $num  message from C $num\$"
# The translated code's costs, from a short program's run under callgrind.
command[bench/st/hostCategories.py]='"$build/stc" -cp bench/st/programs -o "$work/fib.im" >/dev/null &&
  ENGINE_PPC_JIT_STATS="$work/stats" ENGINE_PPC_JIT_CODE="$work/code" valgrind --tool=callgrind \
    --smc-check=all-non-file --dump-instr=yes --callgrind-out-file="$work/cg" \
    "$build/engine" -noherald "$work/fib.im" FibBench >/dev/null 2>&1 &&
  python3 bench/st/hostCategories.py "$work/stats" "$work/code" "$work/cg"'
want[bench/st/hostCategories.py]="^work +[0-9]+ +$num%\$
^translated +[0-9]+\$"

# Run by another stage of CI: the file that runs it (or, for a Python
# module, imports it), which must name it.
declare -A elsewhere=(
  [setup.sh]=.ci/run
  [tests/run-all.sh]=setup.sh
  [tests/st/run.sh]=tests/st/CMakeLists.txt
  [tests/st/primSweep.sh]=tests/st/CMakeLists.txt
  [tests/includes/checkGivenNames.py]=tests/run-all.sh
  [tests/includes/checkSeeNames.py]=tests/run-all.sh
  [tests/includes/includeGraph.py]=tests/CMakeLists.txt
  [tests/includes/incLayers.py]=tests/includes/checkIncludes.py
)

# The scripts the README names, by their paths in the tree; a bare name is
# the one file of that name under tests, bench, tools or fuzz.
named=()
for name in $(grep -oE '[A-Za-z0-9_./-]*[A-Za-z0-9_]\.(sh|py)\b' README.md | sed 's|^\./||' | sort -u); do
  if [[ "$name" != */* ]] && [ ! -e "$name" ]; then
    found=$(find tests bench tools fuzz -name "$name" -type f)
    [ "$(echo "$found" | grep -c .)" = 1 ] && name=$found
  fi
  [ -f "$name" ] || { fail "the README names $name, which is not in the tree"; continue; }
  named+=("$name")
done

for script in "${named[@]}"; do
  if [ -n "${elsewhere[$script]:-}" ]; then
    base=$(basename "$script") stem=$(basename "${script%.*}")
    if grep -qE "(^|[^A-Za-z0-9_])${base//./\\.}|^(import|from) $stem\b" "${elsewhere[$script]}"; then
      echo "ok   $script (run by ${elsewhere[$script]})"
    else
      fail "$script: ${elsewhere[$script]} no longer runs it"
    fi
    continue
  fi
  if [ -z "${command[$script]:-}" ]; then
    fail "the README names $script, which CI does not run: give it a command here"
    continue
  fi
  start=$SECONDS
  if ! timeout -s KILL 600 bash -c "${command[$script]}" >"$work/out" 2>&1 </dev/null; then
    fail "$script ended with a non-zero status"; sed 's/^/  | /' "$work/out" | tail -8
    continue
  fi
  missing=$(while read -r line; do grep -Eq -- "$line" "$work/out" || echo "$line"; done <<<"${want[$script]}")
  if [ -n "$missing" ]; then
    fail "$script printed no line of the shape"; sed 's/^/  want | /' <<<"$missing"
    sed 's/^/  | /' "$work/out" | tail -12
  else
    echo "ok   $script ($((SECONDS - start)) s)"
  fi
done
for script in "${!command[@]}" "${!elsewhere[@]}"; do
  [[ " ${named[*]} " == *" $script "* ]] || fail "$script is listed here, but the README no longer names it"
done

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "every script the README names works"
