#!/usr/bin/env bash
# The README's user-primitive recipe, word for word, on the whole build:
# its C file and its class, linked by the README's own link line (from the
# build's engine-fastlg.pc), print 7; and the same on what cmake --install
# puts under a prefix, by the installed engine-fastlg.pc.  $1 is the build
# directory.
source "$(dirname "$0")/lib/check.sh"
readme=$(cd "$(dirname "$0")/../.." && pwd)/README.md
[ -e "$build/engine-fastlg.o" ] || { echo "engine-fastlg.o is not built"; exit 77; }

# block FIRST: the README's indented block that begins with the line FIRST,
# without its indentation.
block() {
  awk -v first="    $1" '$0 == first { on = 1 } on && !/^    / { exit } on { print substr($0, 5) }' "$readme"
}
# recipe START: the README's indented command line that begins with START.
recipe() { grep -m1 "^    $1" "$readme" | sed 's/^    //'; }

cd "$work" && ln -s "$build" build && mkdir myprog
block '#include "prim/prCApi.h"' >myprims.c
block 'Adder = (' >myprog/Adder.som
link=$(recipe 'cc -o myengine myprims.c ')
compile=$(recipe 'build/stc -cp myprog -o prog.im -main Adder')
[ -s myprims.c ] && [ -s myprog/Adder.som ] && [ -n "$link" ] && [ -n "$compile" ] ||
  { fail "the README has the recipe: C file, class, link line, compile line"; end_of_cases; }

engine="$work/myengine"
if ! bash -c "$link" >link.out 2>&1; then
  fail "the README's link line: $link"; sed 's/^/  | /' link.out | head -10
elif ! bash -c "$compile" >compile.out 2>&1; then
  fail "the README's compile line: $compile"; sed 's/^/  | /' compile.out | head -10
else
  check "the README's user engine prints 7" 0 '^7$' "$work/prog.im"
fi

# Installed: the same link line, its PKG_CONFIG_PATH the prefix's.
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >install.out 2>&1 || { fail "cmake --install"; end_of_cases; }
for f in lib/engine/engine-fastlg.o include/engine/prim/prCApi.h lib/pkgconfig/engine-fastlg.pc; do
  [ -e "$prefix/$f" ] || fail "$f is installed"
done
rm -f myengine
installed=${link//PKG_CONFIG_PATH=build/PKG_CONFIG_PATH=$prefix/lib/pkgconfig}
if ! (cd "$work" && mv build build.away && bash -c "$installed" >link.out 2>&1; s=$?; mv build.away build; exit $s); then
  fail "the installed link line: $installed"; sed 's/^/  | /' link.out | head -10
else
  grep -q "$build" <(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs engine-fastlg) &&
    fail "the installed engine-fastlg.pc names the build tree"
  check "the user engine linked from the prefix prints 7" 0 '^7$' "$work/prog.im"
fi
end_of_cases
