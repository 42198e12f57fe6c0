#!/usr/bin/env bash
# A generated program with one method of 25000 statements and over 75000
# literals (strings, symbols, large integers in literal arrays, globals and
# 300 selectors): it compiles and runs on the engine with the right sum.
#   manyLiterals.sh STC ENGINE WORKDIR
set -u
stc=$1 engine=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
awk -v n=25000 -v sels=300 'BEGIN {
  print "ManyLiterals = ("
  print "    unknownGlobal: name = ( ^1 )"
  for (k = 0; k < sels; k++) printf "    f%d = ( ^%d )\n", k, k
  print "    run = ( | t |"
  print "        t := 0."
  sum = 0
  for (i = 0; i < n; i++) {
    s = "abc" i
    printf "        t := t + \x27%s\x27 size + #sym%d size + ((#(1 %d000000000000) at: 2) quo: 1000000000000) + G%d + self f%d.\n", s, i, i, i % 100, i % sels
    sum += length(s) + length("sym" i) + i + 1 + (i % sels)
  }
  print "        t println )"
  print ")"
  printf "%.0f\n", sum > "/dev/stderr"
}' >"$work/ManyLiterals.som" 2>"$work/expected.out"
"$stc" -cp "$work" -o "$work/many.im" || exit 1
timeout -s KILL 600 "$engine" -noherald "$work/many.im" ManyLiterals >"$work/actual.out" 2>"$work/err.out"
status=$?
if [ $status != 0 ] || ! diff -u "$work/expected.out" "$work/actual.out"; then
  echo "ManyLiterals: status $status"; cat "$work/err.out"; exit 1
fi
echo "ManyLiterals: passed ($(cat "$work/actual.out"))"
rm -rf "$work"
