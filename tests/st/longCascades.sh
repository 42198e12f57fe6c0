#!/usr/bin/env bash
# Generated cascades of more parts than one method or block holds: 100,000
# parts answered by the last, parts whose arguments assign a temporary of
# the method in order, 70,000 selectors (more than one method has
# literals) and a non-local return from the middle of a cascade.  Each
# compiles and runs on the engine with the right answers.
#   longCascades.sh STC ENGINE WORKDIR
set -u
stc=$1 engine=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
awk -v n=100000 -v sels=70000 -v half=50000 'BEGIN {
  print "LongCascades = ("
  print "    | count sum |"
  print "    reset = ( count := 0. sum := 0 )"
  print "    add: n = ( count := count + 1. sum := sum + n )"
  print "    doesNotUnderstand: aMessage = ( count := count + 1 )"
  print "    count = ( ^count )"
  print "    total = ( ^sum )"
  printf "    returnsFromCascade = ( self reset"
  for (i = 0; i < half; i++) printf "; add: 1"
  printf "; add: (count > 0 ifTrue: [^\x27returned\x27])"
  for (i = 0; i < half; i++) printf "; add: 2"
  print ". ^\x27notReturned\x27 )"
  print "    run = ( | t |"
  printf "        (3 abs"
  for (i = 1; i < n; i++) printf "; yourself"
  print ") println."
  printf "        t := 0.\n        (self reset"
  for (i = 0; i < n; i++) printf "; add: (t := t + 1)"
  print "; total) println."
  print "        t println."
  printf "        (self reset"
  for (i = 0; i < sels; i++) printf "; s%d", i
  print "; count) println."
  print "        self returnsFromCascade println."
  print "        count println )"
  print ")"
  printf "3\n%.0f\n%d\n%d\nreturned\n%d\n", n * (n + 1) / 2, n, sels, half > "/dev/stderr"
}' >"$work/LongCascades.som" 2>"$work/expected.out"
"$stc" -cp "$work" -o "$work/cascades.im" || exit 1
timeout -s KILL 600 "$engine" -noherald "$work/cascades.im" LongCascades >"$work/actual.out" 2>"$work/err.out"
status=$?
if [ $status != 0 ] || ! diff -u "$work/expected.out" "$work/actual.out"; then
  echo "LongCascades: status $status"; cat "$work/err.out"; exit 1
fi
echo "LongCascades: passed"
rm -rf "$work"
