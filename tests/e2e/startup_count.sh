#!/usr/bin/env bash
# What a program's start costs, in host instructions counted by callgrind
# (deterministic, unlike a time): a hello compiled by stc, run to its end by
# the normal engine of the default build, must stay within the budget.  The
# run has a bare environment and one locale, as the locale's set-up alone
# moves the count by some hundred thousand.  $1 is the build directory;
# without valgrind, or in a build of other flags, the script ends with 77.
source "$(dirname "$0")/lib/check.sh"

# A start cost 10,655,733 here once the map's lines were read without
# strtoull (11,563,272 before much of start-up's work was cut): no later
# start may cost more than 10.9 million.
budget=10900000

valgrind=$(command -v valgrind) || { echo "no valgrind: skipped"; exit 77; }
cache="$build/CMakeCache.txt"
grep -Eq '^CMAKE_BUILD_TYPE:STRING=(RelWithDebInfo)?$' "$cache" &&
  ! grep -Eq '^ENGINE_(THREAD_)?SANITIZE:BOOL=ON$' "$cache" ||
  { echo "not the default build: skipped"; exit 77; }

mkdir "$work/src"
cat >"$work/src/Hello.som" <<'PROGRAM'
Hello = ( run = ( 'Hello, World from SOM' println ) )
PROGRAM
"$build/stc" -cp "$work/src" -o "$work/hello.im" -main Hello || fail "stc"

(cd "$work" && timeout -s KILL 120 env -i LC_ALL=C.UTF-8 "$valgrind" --tool=callgrind \
   --callgrind-out-file=/dev/null "$engine" -noherald hello.im >out 2>err)
grep -qx 'Hello, World from SOM' "$work/out" || { fail "the hello did not run"; sed 's/^/  | /' "$work/err" | tail -5; }
count=$(sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$work/err")
if [ -z "$count" ]; then
  fail "callgrind gave no count"
elif [ "$count" -gt "$budget" ]; then
  fail "a hello's start costs $count host instructions, above the budget of $budget"
else
  echo "ok   a hello's start costs $count host instructions (budget $budget)"
fi
end_of_cases
