#!/usr/bin/env bash
# The programs of somfirst/ compiled twice, with the kernel alone and with
# SOM's library first on the class path (as SOM runs a program), each run
# and its standard output and exit status compared with
# somfirst/expected/NAME.out and NAME.status, or NAME.MODE.out and
# NAME.MODE.status (MODE kernel or library) where the two differ.
#   somFirst.sh STC ENGINE SOM_LIBRARY WORKDIR
set -u
stc=$1 engine=$2 lib=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
dir=$here/somfirst exp=$here/somfirst/expected
mkdir -p "$work"
fail=0
# expectedFile NAME MODE SUFFIX: the mode's own file when there is one.
expectedFile() {
  if [ -f "$exp/$1.$2.$3" ]; then echo "$exp/$1.$2.$3"; else echo "$exp/$1.$3"; fi
}
for mode in kernel library; do
  classPath=$dir
  [ $mode = library ] && classPath=$lib:$dir
  "$stc" -cp "$classPath" -o "$work/$mode.im" 2>"$work/$mode.stc" || { cat "$work/$mode.stc"; exit 1; }
  for program in "$dir"/*.som; do
    name=$(basename "$program" .som)
    out=$(expectedFile "$name" $mode out)
    [ -f "$out" ] || continue
    timeout -s KILL 280 "$engine" -noherald "$work/$mode.im" "$name" >"$work/$name.$mode.out" 2>"$work/$name.$mode.err"
    status=$? want=0 status_file=$(expectedFile "$name" $mode status)
    [ -f "$status_file" ] && want=$(cat "$status_file")
    if [ $status != "$want" ] || ! diff -u "$out" "$work/$name.$mode.out"; then
      echo "$name, $mode: exit status $status (expected $want); standard error:"
      cat "$work/$name.$mode.err"
      fail=1
    else
      echo "$name, $mode: passed"
    fi
  done
done
exit $fail
