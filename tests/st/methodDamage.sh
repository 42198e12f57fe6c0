#!/usr/bin/env bash
# A program's damage to a method before its first run, one case at a time
# (methodDamage/MethodDamage.som, on a copy of the kernel whose Object has
# the primitives of hostile/objectPrimitives.txt), then the seeded damage of
# methodDamage/MethodBytes.som: every run ends with status 0, 1 or 12, with no
# PowerPC fault, failed check or fatal report; the cases' outputs and first
# error lines are the expected ones, and a frozen method's seeds all answer
# as the method did.
#   methodDamage.sh STC ENGINE KERNEL WORKDIR [FIRST LAST]
# FIRST LAST run the seeds from FIRST to LAST (default 1 to 40) and report
# a seed whose damage made the method loop, which the engine ends on the
# timeout's TERM.
set -u
stc=$1 engine=$2 kernel=$3 work=$4 first=${5:-1} last=${6:-40}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/hostile/kernel.sh"
hostileImage "$stc" "$kernel" "$work" "$here/methodDamage" "$work/damage.im" || exit 1
fail=0
# run NAME ARGS...: the engine on the image, outputs in WORK/NAME.*; answers
# its own status: 143 when it ended on the TERM sent after DAMAGE_TIMEOUT
# seconds, 137 when it went on and was killed 10 seconds later (timeout's
# own 124 would tell neither).
run() {
  local name=$1; shift
  timeout --preserve-status -k 10 -s TERM "${DAMAGE_TIMEOUT:-60}" "$engine" -noherald "$work/damage.im" "$@" \
    >"$work/$name.out" 2>"$work/$name.err"
}
# clean NAME STATUS: the run ended as a program may: 0, 1 after an error,
# 12 after the report of a send that found a method it cannot run.
clean() {
  local problem=
  [ "$2" = 0 ] || [ "$2" = 1 ] || [ "$2" = 12 ] || problem="exit status $2"
  [ "$2" = 137 ] && problem="no end on TERM: killed"
  grep -q 'PowerPC fault\|Assert fail\|Fatal error\|Translator problem' "$work/$1.err" && problem="a fault or failed check"
  [ -z "$problem" ] && return 0
  echo "$1: $problem"; sed 's/^/  | /' "$work/$1.err" | head -20
  return 1
}

cases=(Field FieldStore Temp Literal Jump Underflow Join LoopDepth Args Temps BlockFlag Frame Selector
       BlockLiteral Copies Indirect Super NonImmediate NoCheck Frozen Live BecomeLiteral TrustedField TrustedFieldCopy
       Frameless FramelessLiteral FramelessArg HomeReturn HomeLevels)
# The cases a method class that answers badBytecodeAt: runs (the kernel's
# CompiledCode given one, answering nil): the refused method returns its
# receiver to its sender.
handled=(Frameless FramelessLiteral FramelessArg HomeReturn HomeLevels)
cp -r "$work/kernel" "$work/handlerKernel"
sed -i '$d' "$work/handlerKernel/CompiledCode.som"
printf '    badBytecodeAt: pc = ( ^nil )\n)\n' >>"$work/handlerKernel/CompiledCode.som"
"$stc" -kernel "$work/handlerKernel" -cp "$here/methodDamage" -o "$work/handler.im" || exit 1
: >"$work/cases.out"
# runCase IMAGE NAME: the case's outputs, the first line of its report and
# the method the trace starts in.
runCase() {
  local image=$1 c=$2 status
  cp "$work/$image.im" "$work/damage.im"
  run "$c" MethodDamage "$c"; status=$?
  clean "$c" $status || fail=1
  { cat "$work/$c.out"; head -n 2 "$work/$c.err"; } >>"$work/cases.out"
}
cp "$work/damage.im" "$work/plain.im"
for c in "${cases[@]}"; do runCase plain "$c"; done
for c in "${handled[@]}"; do echo "handled" >>"$work/cases.out"; runCase handler "$c"; done
cp "$work/plain.im" "$work/damage.im"
diff -u "$here/methodDamage/MethodDamage.out" "$work/cases.out" || fail=1
# Bytes that loop for ever: the engine ends on TERM, by itself, with 143.
DAMAGE_TIMEOUT=2 run Loop MethodDamage Loop; status=$?
if [ $status != 143 ] || [ "$(cat "$work/Loop.out")" != "case Loop" ] || [ -s "$work/Loop.err" ]; then
  echo "Loop: status $status, expected the engine's 143 on TERM"; cat "$work/Loop.out" "$work/Loop.err"; fail=1
fi
[ $fail = 0 ] && echo "cases: passed"

# The seeds: a damage the method loops on ends by the timeout's TERM (status
# 143, the engine ending on TERM), which is no fault but is reported; any
# other ending of a timed-out run (killed, or timeout's own 124) is one.
loops=0
for mode in before inPlace literals after; do
  for seed in $(seq "$first" "$last"); do
    name=seed-$mode-$seed
    DAMAGE_TIMEOUT=${SEED_TIMEOUT:-10} run "$name" MethodBytes "$seed" "$mode"; status=$?
    if [ $status = 143 ]; then echo "$name: loops"; loops=$((loops + 1)); continue; fi
    clean "$name" $status || { fail=1; continue; }
    if [ $mode = after ] && { [ $status != 0 ] || [ -s "$work/$name.err" ] ||
         [ "$(sed -n '1p;$p' "$work/$name.out" | tr '\n' ' ')" != "79 79 " ] ||
         grep -vqx '79\|refused' "$work/$name.out"; }; then
      echo "$name: the frozen method changed"; cat "$work/$name.out" "$work/$name.err"; fail=1
    fi
  done
done
[ $fail = 0 ] && echo "seeds $first to $last: passed ($loops loop)"
exit $fail
