#!/usr/bin/env bash
# The sweep of the fields the engine trusts: every row of every
# trusted/Sweep*.som with each of the sweep's values, through each road
# (trusted/TrustedRow.som names them), one engine run each
# (trusted/TrustedSweep.som says what a run does).  Counts the runs that
# end with a signal (or a PowerPC fault), those in which a bystander
# changed, and those that end otherwise than with their last line and
# status 0 (a failed check, a fatal report); all three must be 0.  A row
# of another file is another object's: add a file, not a row of this one.
# The roads that exchange, replace or rehash the object a field holds go
# through the class rows, whose fields hold what the engine trusts, and the
# identity rows (SweepIdentities: processes, a context, Processor and
# selectors the engine reaches by roads of its own), whose fields are
# plain; the scheduler's fields are checked where they are read, and the
# hostile programs sweep them.  The road up needs an engine with the user
# primitives of tests/up/prims.c.
#   trusted.sh STC ENGINE KERNEL WORKDIR [ROAD...]   (default: store become oneWay hash)
set -u
stc=$1 engine=$2 kernel=$3 work=$4
shift 4
roads=${*:-store become oneWay hash}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/hostile/kernel.sh"
hostileImage "$stc" "$kernel" "$work" "$here/trusted" "$work/trusted.im" || exit 1
sweep() { timeout -s KILL 60 "$engine" -noherald "$work/trusted.im" TrustedSweep "$@"; }
runs=0 signals=0 changed=0 other=0 shown=0
for road in $roads; do
for file in "$here"/trusted/Sweep*.som; do
  rows=$(basename "$file" .som)
  case $road in
    store|up) [ "$rows" = SweepIdentities ] && continue ;;
    *) [ "$rows" = SweepClasses ] || [ "$rows" = SweepIdentities ] || continue ;;
  esac
  list=$(sweep list "$rows" 2>"$work/list.err")
  [ -n "$list" ] || { echo "$rows: no rows listed"; cat "$work/list.err"; exit 1; }
  for row in $list; do
    for value in nil int string empty other; do
      name=$road-$rows-$row-$value
      sweep run "$rows" "$row" "$value" "$road" >"$work/$name.out" 2>"$work/$name.err"
      status=$?
      runs=$((runs + 1))
      problem=
      if [ $status -ge 128 ] || grep -q 'PowerPC fault' "$work/$name.err"; then
        signals=$((signals + 1)); problem="a signal (status $status)"
      elif [ $status != 0 ] || [ "$(tail -n 1 "$work/$name.out")" != "the sweep row ends" ] ||
           grep -q 'Assert fail\|Fatal error' "$work/$name.err"; then
        other=$((other + 1)); problem="an ending with status $status"
      fi
      if grep -q 'bystander changed' "$work/$name.out"; then
        changed=$((changed + 1)); problem="${problem:+$problem, }a bystander changed"
      fi
      if [ -n "$problem" ] && [ $shown -lt 10 ]; then
        shown=$((shown + 1))
        echo "$road $rows $row $value: $problem"
        sed 's/^/  | /' "$work/$name.out" "$work/$name.err" | head -12
      fi
    done
  done
done
done
echo "trusted sweep: $runs runs, $signals signals, $changed with a bystander changed, $other other endings"
[ $signals = 0 ] && [ $changed = 0 ] && [ $other = 0 ] && [ $runs -gt 0 ]
