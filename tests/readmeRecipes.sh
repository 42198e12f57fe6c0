#!/usr/bin/env bash
# The README's recipes on the tree its first command builds: a copy of this
# source tree in a fresh directory, built by `./setup.sh run` (the engine,
# stc and the default image only), where each recipe the README gives
# either works or ends with a non-zero status naming the command that
# builds what it needs.  Every recipe run here must stand in the README as
# written.  Left out: the recipes that build the fast flavour first (the
# user primitives), which cost minutes and which tests/e2e/readme_user_prims.sh
# runs word for word on the whole build, and the benchmark scripts that work
# there (runaway.sh, zone.sh, versus.sh, fullgc.sh), which
# tests/readmeScripts.sh runs on the whole build with every other script
# the README names.
#   tests/readmeRecipes.sh      (from anywhere; the copy goes in a temporary directory)
set -u
source=$(cd "$(dirname "$0")/.." && pwd)
fresh=$(mktemp -d)
trap 'rm -rf "$fresh"' EXIT
failures=0
fail() { echo "FAIL $1"; failures=$((failures + 1)); }

# The README as one line of single spaces, so that a recipe broken over
# lines is found as written.
readme=$(tr '\n' ' ' <"$source/README.md" | tr -s ' ')
inReadme() { [[ "$readme" == *"$1"* ]] || fail "the README has no recipe '$1'"; }

# The tree: the checkout's files, committed or not, without its builds.
if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source" && git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -C "$fresh" -xf -
else
  tar -C "$source" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$fresh" -xf -
fi
cd "$fresh"
inReadme './setup.sh run'
if ! ./setup.sh run >setup.out 2>&1 || ! grep -q '^primes below 50: ' setup.out; then
  tail -20 setup.out
  echo "FAIL ./setup.sh run does not build and run the demo"
  exit 1
fi
echo "ok   ./setup.sh run"

# works RECIPE [WANT]: RECIPE, run by bash in the tree, ends with status 0
# and prints a line matching WANT (any output for the WANT 'any'), or
# nothing when no WANT is given.
# worksAs WRITTEN RECIPE [WANT]: the same for a recipe the README writes as
# WRITTEN, run here with another directory or without a display.
works() { inReadme "$1"; runs "$@"; }
worksAs() { inReadme "$1"; shift; runs "$@"; }
runs() {
  if ! bash -c "$1" >recipe.out 2>&1 </dev/null ||
     { [ $# -gt 1 ] && [ "$2" != any ] && ! grep -Eq -- "$2" recipe.out; } ||
     { [ $# -eq 1 ] && [ -s recipe.out ]; }; then
    fail "'$1' does not work"; sed 's/^/  | /' recipe.out | tail -8
  else
    echo "ok   $1"
  fi
}
# endsWith RECIPE STATUS WANT: RECIPE ends with STATUS and prints a line
# matching WANT (standard error included).
endsWith() {
  inReadme "$1"
  bash -c "$1" >recipe.out 2>&1 </dev/null
  local got=$?
  if [ "$got" != "$2" ] || ! grep -Eq -- "$3" recipe.out; then
    fail "'$1' ended with $got (want $2), printing:"; sed 's/^/  | /' recipe.out | tail -8
  else
    echo "ok   $1 ends with $2"
  fi
}
# needsBuild RECIPE: RECIPE ends with a non-zero status and names the
# command that builds what it lacks.
needsBuild() {
  inReadme "$1"
  if bash -c "$1" >recipe.out 2>&1 </dev/null; then
    fail "'$1' succeeded where its binaries are not built"; sed 's/^/  | /' recipe.out | tail -8
  elif ! grep -q "cmake --build " recipe.out; then
    fail "'$1' does not say what to build"; sed 's/^/  | /' recipe.out | tail -8
  else
    echo "ok   $1 says what to build"
  fi
}

works 'build/engine -?' '^Engine Options:'
works 'build/engine --help' '^Engine Options:'
# The copy is no git checkout, nor an archive git made: its build cannot
# tell its commit, and builds all the same.
works 'build/engine --version' '^engine [0-9.]+ \(normal flavour\), built from commit unknown$'
works 'build/stc --help' '^usage: stc '
# The class files the README writes out, as it writes them.
# classFile NAME DIR: the README's class NAME, into DIR/NAME.som.
classFile() {
  awk -v name="$1" '!on && $0 == "    " name " = (" { on = 1 } on { print substr($0, 5) } on && $0 == "    )" { exit }' \
    README.md >"$2/$1.som"
  [ -s "$2/$1.som" ] || fail "the README writes no class $1"
}
ls -A >before.ls
mkdir -p mydir my
classFile Hello mydir
classFile Greet mydir
works 'build/stc -cp mydir -o hello.im -main Hello'
works 'build/engine hello.im' '^Hello, world$'
works 'build/engine hello.im Greet Ada' '^Hello, Ada$'
endsWith 'build/engine hello.im Greet' 1 '^Error: index 2 out of bounds$'
endsWith 'build/engine hello.im greet' 1 '^Error: no class greet; did you mean Greet\?$'
works 'build/engine hello.im Hello a b' '^Hello, world$'
# SOM's suite, when it lies beside the tree the copy came from.
inReadme 'build/stc -cp ../shared/som/TestSuite -o ts.im'
inReadme 'build/engine ts.im TestHarness'
if [ -f "$source/../shared/som/TestSuite/TestHarness.som" ]; then
  som=$(cd "$source/../shared/som" && pwd)
  runs "build/stc -cp $som/TestSuite -o ts.im" any  # the suite's own warnings
  runs 'build/engine ts.im TestHarness' '^Number of successful tests: '
else
  echo "skip SOM's suite: no ../shared/som beside $source"
fi
worksAs 'cmake --install build --prefix DIR' 'cmake --install build --prefix "$PWD/prefix" && prefix/bin/engine' \
  '^primes below 50: '

# The GUI example compiles with the classes the README copies; without a
# display it says so.
classFile GuiHello my
worksAs 'cp tests/st/programs/GuiScreen.som tests/st/programs/GuiDrawable.som \ tests/st/programs/GuiContext.som my/' \
  'cp tests/st/programs/GuiScreen.som tests/st/programs/GuiDrawable.som tests/st/programs/GuiContext.som my/'
works 'build/stc -cp my -o gui.im -main GuiHello'
worksAs 'build/engine gui.im' 'env -u DISPLAY build/engine gui.im' '^no display$'
works 'cp tests/st/programs/BitBlt.som tests/st/programs/Bitmap.som my/'
works 'build/stc -cp my -o bitblt.im -main BitBlt'
works 'build/engine bitblt.im' "^$(head -1 tests/st/expected/BitBlt.out)$"

# One program of the suite by hand, once its image is written as the
# README says.
needsSuite() {
  if bash -c "$1" >recipe.out 2>&1 </dev/null || ! grep -q 'write it first with build/stc' recipe.out; then
    fail "'$1' without the suite's image does not say how to write it"; sed 's/^/  | /' recipe.out | tail -8
  else
    echo "ok   $1 says how to write the suite's image"
  fi
}
inReadme 'tests/st/run.sh build/engine build/st/suite.im Gui /tmp/st'
needsSuite 'tests/st/run.sh build/engine build/st/suite.im Gui "$PWD/st"'
works 'build/stc -cp tests/st/programs -o build/st/suite.im' any  # the suite's own warnings
worksAs 'tests/st/run.sh build/engine build/st/suite.im Gui /tmp/st' \
  'tests/st/run.sh build/engine build/st/suite.im Gui "$PWD/st"' '^Gui: passed$'

# What needs the whole build.
needsBuild "ctest --test-dir build -R '^Clock\\.'"
needsBuild "ctest --test-dir build -R '^e2e\\.cli\$'"
needsBuild "ctest --test-dir build -R '^st\\.'"
needsBuild 'bench/st/run.sh build'
needsBuild 'bench/st/delays.sh build'
needsBuild 'bench/st/crossing.sh'
needsBuild 'bench/up/ratios.sh build'
# A binary run straight needs no word of ours: the README says it needs
# the whole build, and the shell says it is not there.
inReadme "build/tests/unit_tests --gtest_filter='Clock.*'"
inReadme 'One test, on the whole build'
[ -e build/tests/unit_tests ] && fail "the tree ./setup.sh run builds has the unit tests"

# What the recipes left at the top of the tree is what the README names
# there (prefix and st stand for its DIR and /tmp/st; setup.out,
# recipe.out, before.ls and left.out are this script's own).
ls -A | while read -r entry; do
  grep -qxF -- "$entry" before.ls && continue
  case "$entry" in prefix | st | setup.out | recipe.out | before.ls | left.out) continue ;; esac
  section=$(sed -n '/^## What the commands leave behind$/,/^## /p' README.md)
  grep -qF -- "\`$entry\`" <<<"$section" || echo "FAIL the recipes leave $entry, which the README does not name"
done >left.out
cat left.out
failures=$((failures + $(grep -c '^FAIL' left.out)))
rm -f left.out

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "the README's recipes: all work or say what to build"
