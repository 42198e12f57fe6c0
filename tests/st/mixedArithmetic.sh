#!/usr/bin/env bash
# Every mixed Integer/Double operation of arith/MixedArithmetic.som, and
# every Integer operation of arith/LargeArithmetic.som across the 30-, 32-
# and 64-bit edges, against the same operations in Python
# (arith/mixedArithmetic.py, arith/largeArithmetic.py).
#   mixedArithmetic.sh STC ENGINE WORKDIR
set -u
stc=$1 engine=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)/arith
mkdir -p "$work"
"$stc" -cp "$here" -o "$work/arith.im" || exit 1
for program in MixedArithmetic LargeArithmetic; do
  python3 "$here/$(echo "${program:0:1}" | tr A-Z a-z)${program:1}.py" >"$work/python.out" || exit 1
  timeout -s KILL 280 "$engine" -noherald "$work/arith.im" "$program" >"$work/engine.out" || {
    echo "$program: the program failed"; exit 1; }
  diff -u "$work/python.out" "$work/engine.out" | head -40
  cmp -s "$work/python.out" "$work/engine.out" || exit 1
  echo "$program: passed"
done
