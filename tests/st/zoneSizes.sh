#!/usr/bin/env bash
# Long methods, long cascades and code too large for a small native-method
# zone, at the default zone, at sizes just above the smallest and at the
# smallest the engine takes (-z 0).  What the zone can hold runs there with
# its answer and says nothing on standard error: a sequence of 400
# statements, a cascade of 1,500 parts, long code whose first area overflows
# at a send, and a long block resumed after all native code was discarded
# (the IEEE setting changes twice in its middle).  Code whose native code the
# smallest zone cannot hold (a method, a long sequence's cut block, a block
# of the program's whose long body is cut) runs at the default zone; at -z 0
# the engine refuses it with one line naming it as the program wrote it (a
# cut block by its method), status 1, and the -z that line advises runs it.
# Code that fits a small zone alone fits it called from the end of a long
# method, whose last cut run (the statements left after the runs of 222
# guards) is running meanwhile, and fits every larger zone: a method of
# 1,000 guards called after 888 to 2,000 guards, methods of none to three
# arguments after 1,110 guards, and blocks of two and three arguments of a method
# called from a long method.
#   zoneSizes.sh STC ENGINE WORKDIR
set -u
stc=$1 engine=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
awk -v guarded="888 1110 1300 2000" '
# A method: its header, [n] times the statement, its answer.
function method(header, n, statement, answer) {
  print "    " header
  lines(n, statement)
  print "        ^" answer " )"
}
function lines(n, statement) { for (i = 0; i < n; i++) print "        " statement }
# A method whose block of 90 array stores, between [header] and [tail], runs.
function blockWith(header, tail) {
  printf "    %s", header
  for (i = 0; i < 90; i++) printf " %s", store
  print " " tail
}
BEGIN {
  ieee = "system register: %s as: \x27IEEEFloatingPointPrimitives\x27."
  print "ZoneSizes = ("
  print "    | a |"
  method("sequence = ( | x | x := 0.", 400, "x := x + 1.", "x")
  print "    inc = ( a := a + 1 )"
  printf "    cascade = ( a := 0. self inc"
  for (i = 1; i < 1500; i++) printf "; inc"
  print ". ^a )"
  method("sends = ( | x y b | x := 0. y := 1. b := Array new: 3 withAll: 0.", 400, "b at: x + 1 put: y + 1.", "b at: 1")
  print "    resumed = ( | x | x := 0."
  lines(150, "x := x + 1.")
  printf "        " ieee "\n", "false"
  lines(150, "x := x + 1.")
  printf "        " ieee "\n", "true"
  lines(100, "x := x + 1.")
  print "        ^x )"
  method("tooLargeMethod = ( | x y | x := 1. y := 2. a := Array new: 3 withAll: 1.", 140,
         "a at: x put: (a at: y) + (a at: x).", "a at: 1")
  method("tooLargeBlock = ( | b | b := Array new: 3 withAll: 0.", 1000, "b at: 1 put: (b at: 2) + 1.", "b at: 1")
  method("tooLargeWrittenBlock = ( | b | b := Array new: 3 withAll: 0. ^[", 1000, "b at: 1 put: (b at: 2) + 1.", "b at: 1] value")
  method("guards: x = ( | y | y := 0.", 1000, "x > 3 ifTrue: [y := y + 1].", "y")
  split(guarded, ns, " ")
  for (k in ns) method("guarded" ns[k] " = ( | y | y := 0.", ns[k], "5 > 3 ifTrue: [y := y + 1].", "y + (self guards: 5)")
  fill = "b := Array new: 3 withAll: 1."
  method("stores = ( | b | " fill, 100, "b at: 1 put: (b at: 2) + (b at: 1).", "b at: 1")
  method("storesAt: x = ( | b | " fill, 100, "b at: x put: (b at: 2) + (b at: x).", "b at: x")
  method("storesAt: x with: y = ( | b | " fill, 100, "b at: x put: (b at: y) + (b at: x).", "b at: x")
  method("storesAt: x with: y into: b = (", 100, "b at: x put: (b at: y) + (b at: x).", "b at: x")
  method("calls = ( | y | y := 0.", 1110, "5 > 3 ifTrue: [y := y + 1].",
         "y + self stores + (self storesAt: 1) + (self storesAt: 1 with: 2) + (self storesAt: 1 with: 2 into: (Array new: 3 withAll: 1))")
  store = "b at: p put: (b at: q) + (b at: p)."
  method("blocks = ( | b p q | b := Array new: 3 withAll: 1. p := 3. q := 2.", 90, store,
         "(self valuesOf: b) + (self valuesWithOf: b) + (self valuesWithArgumentsOf: b)")
  blockWith("valuesOf: b = ( ^[:p :q |", "b at: p] value: 1 value: 2 )")
  blockWith("valuesWithOf: b = ( ^[:p :q :r |", "r + (b at: p)] value: 1 value: 2 value: 3 )")
  blockWith("valuesWithArgumentsOf: b = ( ^[:p :q :r |", "b at: q] valueWithArguments: #(2 1 3) )")
  print "    run: args = ( (self perform: (args at: 2) asSymbol) println )"
  print ")"
}' >"$work/ZoneSizes.som"
"$stc" -cp "$work" -o "$work/zones.im" || exit 1

failures=0
# runAt ZONE PROGRAM: runs one method at one zone size ("" the default),
# leaving its status, output and error output in status, out and err.
runAt() {
  local zone=(${1:+-z "$1"})
  out=$(timeout -s KILL 300 "$engine" -noherald "${zone[@]}" "$work/zones.im" ZoneSizes "$2" 2>"$work/err.out")
  status=$?
  err=$(cat "$work/err.out")
}
fail() {
  failures=$((failures + 1))
  echo "FAILED $1 at zone '${2:-default}': status $status, out '$out', err: $(head -c 600 <<<"$err")"
}

for zone in "" 250000 120000 100000 0; do
  for case in sequence:400 cascade:1500 sends:2 resumed:400; do
    runAt "$zone" "${case%%:*}"
    if [ $status != 0 ] || [ "$out" != "${case#*:}" ] || [ -n "$err" ]; then fail "${case%%:*}" "$zone"; fi
  done
done

for zone in 100000 120000 250000 ""; do
  for case in guarded888:1888 guarded1110:2110 guarded1300:2300 guarded2000:3000 calls:1514 blocks:456; do
    runAt "$zone" "${case%%:*}"
    if [ $status != 0 ] || [ "$out" != "${case#*:}" ] || [ -n "$err" ]; then fail "${case%%:*}" "$zone"; fi
  done
done

for case in 'tooLargeMethod:141:ZoneSizes>>tooLargeMethod' 'tooLargeBlock:1:ZoneSizes>>tooLargeBlock' \
  'tooLargeWrittenBlock:1:\[\] in ZoneSizes>>tooLargeWrittenBlock'; do
  IFS=: read -r program answer name <<<"$case"
  runAt "" "$program"
  if [ $status != 0 ] || [ "$out" != "$answer" ] || [ -n "$err" ]; then fail "$program" ""; fi
  runAt 0 "$program"
  line="^Error: the native code of $name does not fit the native-method zone: it needs more than the [0-9]* bytes a zone of 100000 bytes has free; run with -z \([0-9]*k\) or more$"
  if [ $status != 1 ] || [ -n "$out" ] || [ "$(wc -l <<<"$err")" != 1 ] || ! grep -q "$line" <<<"$err"; then
    fail "$program" 0
    continue
  fi
  advice=$(sed -n "s/$line/\1/p" <<<"$err")
  runAt "$advice" "$program"
  if [ $status != 0 ] || [ "$out" != "$answer" ] || [ -n "$err" ]; then fail "$program" "$advice"; fi
done

if [ $failures != 0 ]; then exit 1; fi
echo "zoneSizes: passed"
rm -rf "$work"
