#!/usr/bin/env bash
# The Smalltalk benchmarks on an older build beside today's, in one run:
# each round runs every program on both engines in turn (the order swapped
# from round to round), and then its C++ twin when today's build has the
# twins, so that the machine's drift falls on all alike.  Prints each
# program's median processor seconds on both and old over new (above 1:
# today's is faster), the twin's median and today's over the twin's, then
# the geometric means.
#   bench/st/versus.sh OLD_BUILD [NEW_BUILD]    (default NEW_BUILD: build)
# ROUNDS (default 5) sets the rounds, CPU pins every run to that processor
# (none unless given), PROGRAMS (names between spaces) the programs
# instead of the usual 15.  A program whose output differs between the
# engines is reported and left out; one whose twin prints another result
# shows no twin figures.  The first lines name the machine, the processor
# pinned to and the load averages when the run began; the last ones the
# start-up that every figure holds (a twin started with no program,
# today's engine on StartBench, in each round) and the load when the run
# ended.  The ratios over the twins hold for one machine only: a twin's
# run is 5 to 50 ms, so a machine where starting a process costs more
# processor time (the figures of one such machine held 15 ms more for
# every run) shows far smaller ratios.
set -u
here=$(cd "$(dirname "$0")" && pwd)
old=${1:?usage: versus.sh OLD_BUILD [NEW_BUILD]}
new=${2:-build}
source "$here/../needBuilt.sh"
for build in "$old" "$new"; do need_built "$build" stc stc engine engine; done
rounds=${ROUNDS:-5}
pin=()
[ -n "${CPU:-}" ] && pin=(taskset -c "$CPU")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each engine runs the programs on its own build's kernel, compiled by its
# own stc, so that a change to the kernel counts where it was made.
"$new/stc" -cp "$here/programs" -o "$work/new.im" >/dev/null || exit 1
"$old/stc" -cp "$here/programs" -o "$work/old.im" >/dev/null || exit 1
twins=$new/bench/st/st_twins
[ -x "$twins" ] || twins=
order=(SendBench FibBench LoopBench BlockBench AllocBench CollectionBench FloatBench BankBench
       NBodyBench SurvivorBench BlockMakeBench TowersBench PolySendBench CollisionBench JsonBench)
[ -n "${PROGRAMS:-}" ] && read -r -a order <<<"$PROGRAMS"

# timed COMMAND...: prints "seconds output" of one run, the seconds
# of processor time (user and system), which a loaded machine disturbs
# less than the time on the clock.
timed() {
  local user sys TIMEFORMAT='%U %S'
  { time "${pin[@]}" timeout -s KILL 600 "$@" >"$work/run.out" 2>&1; } 2>"$work/run.time"
  read -r user sys <"$work/run.time"
  echo "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }') $(tr '\n' ' ' <"$work/run.out")"
}
# runOnce BUILD WHICH NAME: one engine run, on a fresh copy of the image
# of WHICH (old or new).
runOnce() {
  cp "$work/$2.im" "$work/run.im"
  timed "$1/engine" -noherald "$work/run.im" "$3"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

load() { cut -d' ' -f1-3 /proc/loadavg; }
model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
echo "machine: ${model:-unknown}, $(nproc --all) processors, $(lscpu 2>/dev/null | sed -n 's/^Thread(s) per core: *//p') thread(s) a core"
pinned="not pinned"
[ -n "${CPU:-}" ] && pinned="pinned to processor $CPU"
echo "$pinned; $rounds rounds; load average at the start: $(load)"

for ((r = 0; r < rounds; r++)); do
  for name in "${order[@]}"; do
    if ((r % 2)); then pair=("$new" new "$old" old); else pair=("$old" old "$new" new); fi
    for k in 0 2; do
      read -r sec out <<<"$(runOnce "${pair[k]}" "${pair[k + 1]}" "$name")"
      echo "$sec" >>"$work/$name.${pair[k + 1]}"
      echo "$out" >"$work/$name.${pair[k + 1]}.out"
    done
    if [ -n "$twins" ]; then
      read -r sec out <<<"$(timed "$twins" "$name")"
      echo "$sec" >>"$work/$name.twin"
      echo "$out" >"$work/$name.twin.out"
    fi
  done
  [ -n "$twins" ] && timed "$twins" | cut -d' ' -f1 >>"$work/start.twin"
  runOnce "$new" new StartBench | cut -d' ' -f1 >>"$work/start.new"
done

printf '%-16s %10s %10s %9s %10s %9s\n' benchmark old_s new_s old/new twin_s new/twin
logsum=0 counted=0 twinsum=0 twinned=0
for name in "${order[@]}"; do
  if ! cmp -s "$work/$name.old.out" "$work/$name.new.out"; then
    printf '%-16s %s\n' "$name" "outputs differ: $(cat "$work/$name.old.out") / $(cat "$work/$name.new.out")"
    continue
  fi
  o=$(median <"$work/$name.old") n=$(median <"$work/$name.new")
  ratio=$(awk -v a="$o" -v b="$n" 'BEGIN { print a / (b > 0 ? b : 1e-6) }')
  t=- twinRatio=-
  if [ -n "$twins" ] && cmp -s "$work/$name.new.out" "$work/$name.twin.out"; then
    t=$(median <"$work/$name.twin")
    twinRatio=$(awk -v a="$n" -v b="$t" 'BEGIN { print a / (b > 0 ? b : 1e-6) }')
    twinsum=$(awk -v s="$twinsum" -v r="$twinRatio" 'BEGIN { print s + log(r) }')
    twinRatio=$(printf '%.1f' "$twinRatio")
    twinned=$((twinned + 1))
    t=$(printf '%.3f' "$t")
  fi
  printf '%-16s %10.3f %10.3f %9.2f %10s %9s\n' "$name" "$o" "$n" "$ratio" "$t" "$twinRatio"
  logsum=$(awk -v s="$logsum" -v r="$ratio" 'BEGIN { print s + log(r) }')
  counted=$((counted + 1))
done
((counted)) && printf 'geometric mean of old/new over %d programs: %.2fx\n' "$counted" \
  "$(awk -v s="$logsum" -v n="$counted" 'BEGIN { print exp(s / n) }')"
((twinned)) && printf 'geometric mean of new/twin over %d programs: %.1fx\n' "$twinned" \
  "$(awk -v s="$twinsum" -v n="$twinned" 'BEGIN { print exp(s / n) }')"
twinStart=-
[ -s "$work/start.twin" ] && twinStart=$(printf '%.3f s' "$(median <"$work/start.twin")")
printf 'start-up in every figure: %s of a twin, %.3f s of today'"'"'s engine (StartBench)\n' \
  "$twinStart" "$(median <"$work/start.new")"
echo "load average at the end: $(load)"
