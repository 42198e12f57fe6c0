#!/usr/bin/env bash
# A program of its own class path DIR, whose classes may replace or merge
# with the kernel's: compiled with -main MAIN, run, and its output compared
# with DIR/expected.out, its exit status with DIR/expected.status (default 0).
#   ownClassPath.sh STC ENGINE WORKDIR DIR MAIN
set -u
stc=$1 engine=$2 work=$3 dir=$4 main=$5
mkdir -p "$work"
fail=0 want=0
[ -f "$dir/expected.status" ] && want=$(cat "$dir/expected.status")
"$stc" -cp "$dir" -o "$work/program.im" -main "$main" || fail=1
timeout -s KILL 600 "$engine" -noherald "$work/program.im" >"$work/out" 2>&1
status=$?
[ $status = "$want" ] || { echo "$main: exit status $status, expected $want"; fail=1; }
diff -u "$dir/expected.out" "$work/out" || fail=1
[ $fail = 0 ] && echo "$main: passed"
exit $fail
