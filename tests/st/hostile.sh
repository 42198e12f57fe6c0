#!/usr/bin/env bash
# Programs that declare primitives on Object (a copy of the kernel whose
# Object has the methods of hostile/objectPrimitives.txt), so that receivers of every
# kind reach them, and programs that would damage a method dictionary.
# The output and exit status of each must be the expected ones: no PowerPC
# fault, no crash, no fatal report but the one expected.
#   hostile.sh STC ENGINE KERNEL WORKDIR
set -u
stc=$1 engine=$2 kernel=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)/hostile
source "$here/kernel.sh"
hostileImage "$stc" "$kernel" "$work" "$here/programs" "$work/hostile.im" || exit 1
fail=0
for name in Hostile HostileLookup HostileUntranslatable HostileHolders HostileBookkeeping HostileMethodSwap; do
  want=0
  [ -f "$here/$name.status" ] && want=$(cat "$here/$name.status")
  timeout -s KILL 280 "$engine" -noherald "$work/hostile.im" "$name" >"$work/$name.out" 2>"$work/$name.err"
  status=$?
  if [ $status != "$want" ]; then
    echo "$name: exit status $status, expected $want"; fail=1
  fi
  diff -u "$here/$name.out" "$work/$name.out" || fail=1
  if [ -f "$here/$name.err" ]; then diff -u "$here/$name.err" "$work/$name.err" || fail=1; fi
  if [ $fail != 0 ]; then echo "--- standard error of $name:"; cat "$work/$name.err"; exit 1; fi
  echo "$name: passed"
done
