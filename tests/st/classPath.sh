#!/usr/bin/env bash
# A program whose class path holds a class named like a kernel class, a
# class defined in two directories and a class whose superclass is nowhere:
# stc warns about the second Twice, naming both files, and leaves Orphan and
# OrphanChild, built on it, out, and the program runs with its own classes;
# the engine, asked to run either, says it was left out and why, down to the
# superclass that is nowhere.
#   classPath.sh STC ENGINE WORKDIR
set -u
stc=$1 engine=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)/classpath
mkdir -p "$work"
fail=0
"$stc" -cp "$here/first:$here/second" -o "$work/classpath.im" 2>"$work/stc.err" || fail=1
want="$here/second/Twice.som:1:1: warning: class Twice is ignored: $here/first/Twice.som defines it first
Twice = (
^
$here/second/Orphan.som:1:10: warning: class Orphan is left out: unknown superclass TestCase
Orphan = TestCase ( \"A test class whose superclass this program does not have.\" )
         ^
$here/second/OrphanChild.som:1:15: warning: class OrphanChild is left out: superclass Orphan is left out ($here/second/Orphan.som: unknown superclass TestCase)
OrphanChild = Orphan ( \"Built on the class left out, so left out too.\" )
              ^"
if [ "$(cat "$work/stc.err")" != "$want" ]; then
  echo "stc said:"; cat "$work/stc.err"; echo "expected: $want"; fail=1
fi
timeout -s KILL 600 "$engine" -noherald "$work/classpath.im" ClassPath >"$work/out" 2>&1 || fail=1
printf '7\nthe program\nfirst\n' | diff -u - "$work/out" || fail=1
# Asked for by name, a class left out says why it is not there.
leftOut() { # CLASS WANT
  timeout -s KILL 600 "$engine" -noherald "$work/classpath.im" "$1" >"$work/leftout" 2>&1
  local status=$?
  if [ $status != 1 ] || [ "$(cat "$work/leftout")" != "$2" ]; then
    echo "$1: status $status, said:"; cat "$work/leftout"; echo "expected: $2"; fail=1
  fi
}
leftOut Orphan "Error: no class Orphan: left out of the image ($here/second/Orphan.som: unknown superclass TestCase)"
leftOut OrphanChild "Error: no class OrphanChild: left out of the image ($here/second/OrphanChild.som: superclass Orphan is left out ($here/second/Orphan.som: unknown superclass TestCase))"
[ $fail = 0 ] && echo "ClassPath: passed"
exit $fail
