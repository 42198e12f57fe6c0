#!/usr/bin/env bash
# --help and --version of the engine and of stc, and the build's record of
# its commit (tools/buildInfo.cmake) from a git checkout, from an archive
# and from neither.  $1 is the build directory.
source "$(dirname "$0")/lib/check.sh"
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
version='[0-9]+\.[0-9]+\.[0-9]+'
commit='([0-9a-f]{7,}(-dirty)?|unknown)'

check "--help is -?" 0 '^Engine Options:$' --help
check "--help lists the long options" 0 '^--version' --help
check "--help's usage names the program's class and arguments" 0 '^usage: engine \[engine options\] IMAGE \[CLASS \[ARG\.\.\.\]\]$' --help
check "--version" 0 "^engine $version \(normal flavour\), built from commit $commit\$" --version
check_error "an unknown long option names itself" 7 "^Fatal error: No such option '--frob'\$" --frob
check_error "an option error points at --help" 7 '^engine --help lists the options\.$' -q
engine="$build/engine-fast"
check "the fast engine's --version" 0 "^engine-fast $version \(fast flavour\), built from commit $commit\$" --version
engine="$build/engine"

# -v describes the build as it is: the herald's feature list is the
# flavour's, and its line of the build is --version's.
for flavour in "engine|debug assert " "engine-assertlg|assert " "engine-fast|"; do
  IFS='|' read -r name features <<<"$flavour"
  said=$("$build/$name" -v | sed -n 2,3p)
  want="[ thapi ephemerons immutability ${features}]
$("$build/$name" --version)"
  [ "$said" = "$want" ] && echo "ok   $name -v describes its build" || fail "$name -v says: $said"
done

# After the image name every argument is the image's, --help too.
mkdir -p "$work/args"
printf 'Args = (\n    run: args = ( args do: [:a | a println] )\n)\n' >"$work/args/Args.som"
"$build/stc" -cp "$work/args" -o "$work/args.im" || fail "stc compiles Args"
check "--help after the image is the image's" 0 '^--help$' "$work/args.im" Args --help
grep -q 'Engine Options' "$work/out" && fail "the engine took --help after the image name"
check "--version after the image is the image's" 0 '^--version$' "$work/args.im" Args --version

# stc_says NAME STATUS STREAM PATTERN ARGS...: stc ends with STATUS and
# writes a line matching PATTERN on STREAM (out or err), nothing on the other.
stc_says() {
  local name=$1 want=$2 said=$3 pattern=$4; shift 4
  "$build/stc" "$@" >"$work/out" 2>"$work/err"
  local got=$? silent=err
  [ "$said" = err ] && silent=out
  if [ "$got" -ne "$want" ]; then fail "$name: status $got, expected $want"
  elif ! grep -Eq -- "$pattern" "$work/$said"; then fail "$name: standard $said does not match /$pattern/"
  elif [ -s "$work/$silent" ]; then fail "$name: wrote to standard $silent"
  else echo "ok   $name"; fi
}
stc_says "stc --help" 0 out '^  -o FILE      the image to write$' --help
stc_says "stc --help lists --version" 0 out '^  --version' --help
stc_says "stc --version" 0 out "^stc $version, built from commit $commit\$" --version
stc_says "stc's unknown option names itself and points at --help" 2 err \
  '^stc: unknown option --frob \(stc --help lists the options\)$' --frob

# The build's record of its commit.  write_info DIR: runs the script over
# the source DIR, into $work/info.cpp, and prints the commit it wrote.
write_info() {
  cmake -DSOURCE_DIR="$1" -DOUTPUT="$work/info.cpp" -DVERSION=1.2.3 -P "$source_dir/tools/buildInfo.cmake" ||
    fail "buildInfo.cmake over $1"
  sed -n 's/^const char engineCommit\[\] = "\(.*\)";$/\1/p' "$work/info.cpp"
}
expect_commit() {
  local name=$1 want=$2 got=$3
  if [ "$got" = "$want" ]; then echo "ok   $name"; else fail "$name: commit '$got', expected '$want'"; fi
}
mkdir -p "$work/plain/tools"
expect_commit "no git and no archive: unknown" unknown "$(write_info "$work/plain")"
grep -q '^const char engineVersion\[\] = "1.2.3";$' "$work/info.cpp" || fail "the version is written"
printf '$Format:%%h$\n' >"$work/plain/tools/archiveCommit.txt"
expect_commit "a checkout's unfilled archive record: unknown" unknown "$(write_info "$work/plain")"
printf '0123abc\n' >"$work/plain/tools/archiveCommit.txt"
expect_commit "an archive's record" 0123abc "$(write_info "$work/plain")"
if command -v git >/dev/null; then
  repo="$work/repo"
  git init -q "$repo" && mkdir -p "$repo/tools" && echo a >"$repo/a" &&
    git -C "$repo" add a && git -C "$repo" -c user.name=t -c user.email=t@t commit -qm a || fail "a git repository"
  head=$(git -C "$repo" rev-parse --short=12 HEAD)
  expect_commit "a git checkout's commit" "$head" "$(write_info "$repo")"
  touch -d '2001-01-01' "$work/info.cpp"
  write_info "$repo" >/dev/null
  [ "$(stat -c %Y "$work/info.cpp")" = "$(date -d 2001-01-01 +%s)" ] &&
    echo "ok   the same commit leaves the file as it was" || fail "the same commit rewrote the file"
  echo b >"$repo/a"
  expect_commit "a changed checkout" "$head-dirty" "$(write_info "$repo")"
fi
end_of_cases
