#!/usr/bin/env bash
# The relocatable engine as a user sees it:
#   linkTest.sh ENGINE_O HEADER SYMS CC PC_DIR
# every function the C API header declares is defined in the object; of the
# names a linking program supplies, none is defined there (UPinstall,
# UPInitLinkRegistry, versionString, main); the object exports nothing but
# the names of SYMS, the list the build kept (C++'s unique copies of inline
# functions' statics apart); the object links with a C file supplying those
# four by the line engine-fastlg.pc in PC_DIR gives (the README's), and
# fails to link without UPinstall.
set -u
obj=$1 header=$2 syms=$3 cc=$4 pcdir=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
supplied="UPinstall UPInitLinkRegistry versionString main"
defined=$(nm --defined-only "$obj" | awk '{print $3}' | sort -u)
undefined=$(nm -u "$obj" | awk '{print $2}' | sort -u)
api=$(grep -oE '\b(qv|UP|Unsafe)[A-Za-z0-9]*\(' "$header" | tr -d '(' | sort -u)
for name in $api; do
  case " $supplied " in *" $name "*) continue ;; esac
  grep -qx "$name" <<<"$defined" || { echo "not defined in the object: $name"; fail=1; }
done
for name in $api; do
  grep -qx "$name" "$syms" || { echo "not in the export list: $name"; fail=1; }
done
exported=$(nm -g --defined-only "$obj" | awk '$2 != "u" || $3 !~ /^_Z/ {print $3}' | sort -u)
for name in $exported; do
  grep -qx "$name" "$syms" || { echo "exported, but not in the C API: $name"; fail=1; }
done
for name in $supplied; do
  grep -qx "$name" <<<"$defined" && { echo "defined in the object, but the user's to supply: $name"; fail=1; }
done
for name in UPinstall UPInitLinkRegistry versionString; do
  grep -qx "$name" <<<"$undefined" || { echo "not left for the linking program: $name"; fail=1; }
done
link() {  # link NAME C-SOURCE
  printf '%s\n' "$2" >"$work/$1.c"
  "$cc" -o "$work/$1" "$work/$1.c" $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs engine-fastlg) >"$work/$1.log" 2>&1
}
full='const char *versionString = "t\n[ t ]";
char *UPinstall(void) { return "t"; }
void UPInitLinkRegistry(void) {}
int qvMain(int, char **, char **);
int main(int c, char **v, char **e) { return qvMain(c, v, e); }'
link full "$full" || { echo "linking with the four supplied names failed:"; cat "$work/full.log"; fail=1; }
link partial "$(grep -v UPinstall <<<"$full")" && { echo "linking without UPinstall succeeded"; fail=1; }
grep -q "UPinstall" "$work/partial.log" || { echo "the failed link does not name UPinstall:"; cat "$work/partial.log"; fail=1; }
[ $fail = 0 ] && echo "link test passed"
exit $fail
