#!/usr/bin/env bash
# Every engine program is linked with full RELRO: the dynamic linker binds
# every symbol at start-up (BIND_NOW) and then makes the GOT read-only, so
# that no store by generated code can send a call through the PLT
# elsewhere.  Each GOT slot a call through the PLT reads must lie inside the
# segment made read-only.  $1 is the build directory.
source "$(dirname "$0")/lib/check.sh"
command -v readelf >/dev/null || { echo "relro: no readelf"; exit 77; }

for name in engine engine-assertlg engine-fast; do
  program="$build/$name"
  [ -x "$program" ] || { fail "$name: not built"; continue; }
  readelf -dW "$program" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' || fail "$name: symbols are bound lazily"
  from= size=
  read -r from size < <(readelf -lW "$program" | awk '$1 == "GNU_RELRO" { print $3, $6 }')
  [ -n "$from" ] || { fail "$name: no read-only segment after relocation"; continue; }
  outside=0
  while read -r slot; do
    (( 0x$slot >= from && 0x$slot < from + size )) || outside=$((outside + 1))
  done < <(readelf -rW "$program" | awk '$3 == "R_X86_64_JUMP_SLOT" { print $1 }')
  [ "$outside" = 0 ] || fail "$name: $outside GOT slots of the PLT stay writable"
done

end_of_cases
echo "relro: passed"
