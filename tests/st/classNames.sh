#!/usr/bin/env bash
# A program that defines classes named like classes the engine needs (Point,
# Link, Association): stc merges or sets aside the engine's, and the
# program runs as SOM code expects.
#   classNames.sh STC ENGINE WORKDIR
set -u
stc=$1 engine=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)/classnames
mkdir -p "$work"
fail=0
"$stc" -cp "$here" -o "$work/classnames.im" -main ClassNames || fail=1
timeout -s KILL 600 "$engine" -noherald "$work/classnames.im" >"$work/out" 2>&1 || fail=1
printf '(4, 6)\n(3, 4)\n6\n#one => 1\n2\nforked\nObject\nKernelLink\n' | diff -u - "$work/out" || fail=1
[ $fail = 0 ] && echo "ClassNames: passed"
exit $fail
