#!/usr/bin/env bash
# Compiles every class file of a directory alone with the kernel.  Each
# compiles, except those listed below, which must be refused with the
# message given.
#   compileEach.sh STC DIR WORKDIR
set -u
stc=$1 dir=$2 work=$3
declare -A refused=(
  [Self]="cannot assign to 'super'"
)
fail=0
for file in "$dir"/*.som; do
  name=$(basename "$file" .som)
  rm -rf "$work/$name"
  mkdir -p "$work/$name"
  ln -s "$file" "$work/$name/$name.som"
  "$stc" -cp "$work/$name" -o "$work/$name.im" >"$work/$name.out" 2>&1
  status=$?
  want=${refused[$name]:-}
  if [ -z "$want" ] && [ $status != 0 ]; then
    echo "$name: refused:"; cat "$work/$name.out"; fail=1
  elif [ -n "$want" ] && { [ $status = 0 ] || ! grep -qF "$want" "$work/$name.out"; }; then
    echo "$name: expected the refusal \"$want\", got status $status:"; cat "$work/$name.out"; fail=1
  else
    echo "$name: ${want:+refused as expected: }$(head -1 "$work/$name.out")"
  fi
  rm -f "$work/$name.im"
done
exit $fail
