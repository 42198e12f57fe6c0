#!/usr/bin/env bash
# cmake --install puts the engine, its GUI library, stc, the kernel and the
# default image where they find each other: the installed engine runs the
# default image with no argument, and the installed stc compiles a program
# with the installed kernel.  The fast engine, built here, is installed
# beside the engine, with the GUI library under its name too.  $1 is the
# build directory.
source "$(dirname "$0")/lib/check.sh"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.out" 2>&1 || {
  echo "FAIL cmake --install"; sed 's/^/  | /' "$work/install.out" | tail -5; exit 1; }
for f in bin/engine bin/enginegui.so bin/engine-fast bin/engine-fastgui.so bin/stc \
         share/engine/resource.im share/engine/kernel/Object.som; do
  [ -e "$prefix/$f" ] || fail "$f is installed"
done
engine="$prefix/bin/engine"
check "the installed engine runs the default image" 0 '^primes below 50: '
engine="$prefix/bin/engine-fast"
check "the installed fast engine runs the default image" 0 '^primes below 50: '
engine="$prefix/bin/engine"
mkdir -p "$work/my"
printf 'Hello = (\n    run = ( %sHello, world%s println )\n)\n' "'" "'" >"$work/my/Hello.som"
# The source tree's kernel is out of reach: the installed one must serve.
(cd "$work" && env -i PATH="$PATH" "$prefix/bin/stc" -cp my -o hello.im -main Hello) >"$work/stc.out" 2>&1 ||
  fail "the installed stc compiles a program: $(head -3 "$work/stc.out")"
check "the installed engine runs it" 0 '^Hello, world$' "$work/hello.im"
end_of_cases
