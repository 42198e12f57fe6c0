#!/usr/bin/env bash
# SmallInteger products whose primitive fails into fallbacks a program
# gives them (its own SmallInteger methods, and others swapped in for a
# while): each answers what its fallback answers.
#   wideFallbacks.sh STC ENGINE WORKDIR
set -u
stc=$1 engine=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)/widefallbacks
mkdir -p "$work"
fail=0
"$stc" -cp "$here" -o "$work/widefallbacks.im" -main WideFallbacks || fail=1
timeout -s KILL 600 "$engine" -noherald "$work/widefallbacks.im" >"$work/out" 2>&1 || fail=1
printf '26579\n162354\n203964\npast 64 bits\npast 64 bits\n12\n12\n3000\n3000\n0\n' | diff -u - "$work/out" || fail=1
[ $fail = 0 ] && echo "WideFallbacks: passed"
exit $fail
