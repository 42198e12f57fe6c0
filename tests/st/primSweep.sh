#!/usr/bin/env bash
# The primitive sweep through kernel methods (primsweep/programs/PrimSweep.som
# says what a run does): every primitive of primsweep/primitives.txt, each
# argument count it takes, given to a copy of a method of each kind's
# kernel class and called on every receiver that class's methods run on.
# Runs go kind by kind; a run that ends with a signal, a PowerPC fault, a
# failed check, a fatal report or a hang is counted against the primitive
# it was sweeping, and the next run goes on after it.  Counts the signals,
# the bystander changes and the other bad endings: all must be 0.  A run
# that gives up (a primitive broke what the program itself runs on, the
# scheduler, and every later step reported it) is counted and shown apart,
# and goes on after it too.
#   primSweep.sh STC ENGINE KERNEL WORKDIR [full]
# full sweeps every argument in each position alone too; SWEEP_JOBS=N runs
# N kinds at a time.
set -u
stc=$1 engine=$2 kernel=$3 work=$4 mode=${5:-ci}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/hostile/kernel.sh"
hostileImage "$stc" "$kernel" "$work" "$here/primsweep/programs" "$work/sweep.im" || exit 1
specs=()
while read -r number count rest; do
  case $number in ''|\#*) continue ;; esac
  case $rest in '') ;; full:*) [ "$mode" = ci ] && continue ;; *) continue ;; esac
  if [ "$count" = '*' ]; then
    specs+=("$number:0" "$number:1" "$number:2")
  else
    specs+=("$number:$count")
  fi
done <"$here/primsweep/primitives.txt"
# The primitives run with no input and without a display (the GUI's fail
# as they do without one), each kind where its runs may write files of
# their own.
unset DISPLAY
sweep() { timeout -s KILL "${SWEEP_TIMEOUT:-240}" "$engine" -noherald "$work/sweep.im" PrimSweep "$@" </dev/null; }
ended() { [ "$(tail -n 1 "$1" | cut -d: -f1)" = "the sweep ends" ]; }

# sweepKind KIND: its runs, its problems in WORK/KIND.problems and its
# counts (runs, signals, bystander changes, other endings, runs given up)
# in WORK/KIND.counts.
sweepKind() {
  local kind=$1 first=1 runs=0 signals=0 changed=0 other=0 gaveUp=0 name status last at problem n
  : >"$work/$kind.problems"
  rm -f "$work/$kind.gaveUp"
  mkdir -p "$work/scratch-$kind"
  cd "$work/scratch-$kind" || return
  while [ "$first" -le ${#specs[@]} ]; do
    name=$kind-$first
    sweep "$kind" "$mode" "$first" "${specs[@]}" >"$work/$name.out" 2>"$work/$name.err"
    status=$?
    runs=$((runs + 1))
    last=$(grep -a '^sweeping ' "$work/$name.out" | tail -n 1)
    at=$(echo "$last" | cut -d' ' -f2)
    problem=
    if [ $status -ge 128 ] || grep -aq 'PowerPC fault' "$work/$name.err"; then
      signals=$((signals + 1)); problem="a signal (status $status)"
    elif [ $status = 3 ] && tail -n 1 "$work/$name.err" | grep -q '^the sweep gives up' &&
         ! grep -aq 'Assert fail\|Fatal error' "$work/$name.err"; then
      gaveUp=$((gaveUp + 1)); echo "$kind, ${last#sweeping }: given up" >>"$work/$kind.gaveUp"
    elif [ $status != 0 ] || ! ended "$work/$name.out" || grep -aq 'Assert fail\|Fatal error' "$work/$name.err"; then
      other=$((other + 1)); problem="an ending with status $status"
    fi
    n=$(grep -ac 'changed' "$work/$name.out")
    if [ "$n" != 0 ]; then
      changed=$((changed + n)); problem="${problem:+$problem, }$n bystander changes"
    fi
    if [ -n "$problem" ]; then
      { echo "$kind, ${last#sweeping }: $problem"
        grep -a 'changed' "$work/$name.out" | head -3 | sed 's/^/  | /'
        # Each report after the primitive it came in.
        grep -a '^sweeping \|Assert fail\|Fatal error\|PowerPC fault' "$work/$name.err" |
          awk '/^sweeping/ { at = $3; next } !seen[at]++ { print "  | " at ": " $0 }' | head -12; } >>"$work/$kind.problems"
    fi
    # A run that ended early goes on after the primitive it was sweeping.
    if [ -n "$at" ] && ! ended "$work/$name.out"; then first=$((at + 1)); else break; fi
  done
  echo "$runs $signals $changed $other $gaveUp" >"$work/$kind.counts"
}

kinds=$(sweep kinds) || { echo "no kinds listed"; exit 1; }
running=0
for kind in $kinds; do
  sweepKind "$kind" &
  running=$((running + 1))
  if [ $running -ge "${SWEEP_JOBS:-1}" ]; then wait -n; running=$((running - 1)); fi
done
wait
runs=0 signals=0 changed=0 other=0 gaveUp=0
for kind in $kinds; do
  head -n 40 "$work/$kind.problems"
  [ -f "$work/$kind.gaveUp" ] && cat "$work/$kind.gaveUp"
  read -r r s c o g <"$work/$kind.counts"
  runs=$((runs + r)) signals=$((signals + s)) changed=$((changed + c)) other=$((other + o)) gaveUp=$((gaveUp + g))
done
calls=$(cat "$work"/*.out | sed -n 's/^the sweep ends: \([0-9]*\) calls$/\1/p' | awk '{ n += $1 } END { print n + 0 }')
echo "primitive sweep: ${#specs[@]} primitives by argument count, $(echo $kinds | wc -w) kinds, $calls calls" \
     "in $runs runs: $signals signals, $changed bystander changes, $other other endings, $gaveUp given up"
[ $signals = 0 ] && [ $changed = 0 ] && [ $other = 0 ] && [ $runs -gt 0 ]
