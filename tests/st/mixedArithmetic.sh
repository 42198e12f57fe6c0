#!/usr/bin/env bash
# Every mixed Integer/Double operation of arith/MixedArithmetic.som against
# the same operations in Python (arith/mixedArithmetic.py).
#   mixedArithmetic.sh STC ENGINE WORKDIR
set -u
stc=$1 engine=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)/arith
mkdir -p "$work"
"$stc" -cp "$here" -o "$work/arith.im" || exit 1
python3 "$here/mixedArithmetic.py" >"$work/python.out" || exit 1
timeout -s KILL 280 "$engine" -noherald "$work/arith.im" MixedArithmetic >"$work/engine.out" || {
  echo "the program failed"; exit 1; }
diff -u "$work/python.out" "$work/engine.out" || exit 1
echo "MixedArithmetic: passed"
