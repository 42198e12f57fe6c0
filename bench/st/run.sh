#!/usr/bin/env bash
# Times each Smalltalk benchmark on the engine and its C++ twin, and prints
# both times, their ratio and the engine's sends per second, then the
# geometric mean of the ratios.  The engine runs twice: with hot PowerPC
# blocks translated (engine_s) and with its interpreter alone (interp_s,
# ENGINE_PPC_INTERPRET=1); speedup is interp_s over engine_s.
#   bench/st/run.sh [BUILD_DIR]      (default: build)
# A benchmark whose engine or twin run fails, or whose engine prints another
# result than its twin, is reported as such and left out of the mean, and
# the script then ends with status 1.  PROGRAMS (names between spaces)
# sets the programs instead of the usual 22.
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
source "$here/../needBuilt.sh"
need_built "$build" stc stc engine engine bench/st/st_twins st_twins
image=$build/bench-st.im
twins=$build/bench/st/st_twins
"$build/stc" -cp "$here/programs" -o "$image" || exit 1

# Message sends each program makes (real sends and the special selectors
# the translator inlines), counted from the source.
declare -A sends=(
  [SendBench]=30000000 [FibBench]=21147000 [LoopBench]=30000000 [BlockBench]=30000000
  [AllocBench]=40000000 [CollectionBench]=33000000 [FloatBench]=81000000 [BankBench]=26000000
  [NBodyBench]=12400000 [SurvivorBench]=10000000 [BlockMakeBench]=20000000
  [TowersBench]=54000000 [ArrayCopyBench]=3100000 [NonLocalReturnBench]=14000000
  [ProxyBench]=45000000 [LargePrintBench]=400000 [HashBench]=16000000
  [DoublePrintBench]=1800000 [PolySendBench]=32000000 [VectorBench]=35377760
)
order=(SendBench FibBench LoopBench BlockBench AllocBench CollectionBench FloatBench BankBench
       NBodyBench SurvivorBench BlockMakeBench TowersBench ArrayCopyBench NonLocalReturnBench
       ProxyBench LargePrintBench HashBench DoublePrintBench PolySendBench CollisionBench JsonBench
       VectorBench)
[ -n "${PROGRAMS:-}" ] && read -r -a order <<<"$PROGRAMS"

seconds() {  # seconds COMMAND... : runs it, prints "seconds output" on one line
  local start end out rc
  start=$EPOCHREALTIME
  out=$("$@" 2>/dev/null; echo "rc=$?")
  end=$EPOCHREALTIME
  rc=${out##*rc=}
  out=$(echo "${out%rc=*}" | tr '\n' ' ')
  echo "$rc $(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }') $out"
}

printf '%-20s %10s %10s %10s %8s %8s %14s\n' benchmark engine_s interp_s twin_s ratio speedup sends/s
logsum=0 logspeed=0 counted=0 failed=0
for name in "${order[@]}"; do
  read -r trc tsec tout <<<"$(seconds "$twins" "$name")"
  if [ "$trc" != 0 ]; then
    printf '%-20s %10s %10s %10s %8s %8s %14s\n' "$name" "-" "-" "failed" "-" "-" "-"
    failed=$((failed + 1))
    continue
  fi
  read -r erc esec eout <<<"$(seconds timeout -s KILL 600 "$build/engine" -noherald "$image" "$name")"
  read -r irc isec iout <<<"$(ENGINE_PPC_INTERPRET=1 seconds timeout -s KILL 600 "$build/engine" -noherald "$image" "$name")"
  if [ "$erc" != 0 ] || [ "$eout" != "$tout" ] || [ "$irc" != 0 ] || [ "$iout" != "$tout" ]; then
    printf '%-20s %10s %10s %10.3f %8s %8s %14s\n' "$name" "failed" "-" "$tsec" "-" "-" "-"
    failed=$((failed + 1))
    continue
  fi
  ratio=$(awk -v a="$esec" -v b="$tsec" 'BEGIN { print a / (b > 0 ? b : 1e-6) }')
  rate=-  # a program without a count from its source shows none
  [ -n "${sends[$name]:-}" ] && rate=$(awk -v n="${sends[$name]}" -v t="$esec" 'BEGIN { printf "%.0f", n / t }')
  speed=$(awk -v a="$isec" -v b="$esec" 'BEGIN { print a / (b > 0 ? b : 1e-6) }')
  printf '%-20s %10.3f %10.3f %10.3f %8.1f %8.2f %14s\n' "$name" "$esec" "$isec" "$tsec" "$ratio" "$speed" "$rate"
  logsum=$(awk -v s="$logsum" -v r="$ratio" 'BEGIN { print s + log(r) }')
  logspeed=$(awk -v s="$logspeed" -v r="$speed" 'BEGIN { print s + log(r) }')
  counted=$((counted + 1))
done
if [ $counted -gt 0 ]; then
  printf 'geometric mean of the ratios over %d benchmarks: %.1fx (target: within 30x)\n' \
    $counted "$(awk -v s="$logsum" -v n="$counted" 'BEGIN { print exp(s / n) }')"
  printf 'geometric mean of the translated speedup over the interpreter: %.2fx\n' \
    "$(awk -v s="$logspeed" -v n="$counted" 'BEGIN { print exp(s / n) }')"
else
  echo "geometric mean of the ratios: none (no benchmark ran on the engine)"
fi
if [ $failed -gt 0 ]; then
  echo "$failed benchmarks failed"
  exit 1
fi
