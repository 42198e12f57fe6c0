#!/usr/bin/env bash
# Every selector of SOM's library asked of the kernel: the missing ones must
# be those somProtocol.missing lists (SOM's private representation of its
# Hashtable and Set, which the kernel's classes do not share).
#   somProtocol.sh STC ENGINE SOM_LIBRARY WORKDIR
set -u
stc=$1 engine=$2 lib=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work/src"
python3 "$here/somProtocol.py" "$lib" >"$work/src/Protocol.som" || exit 1
"$stc" -cp "$work/src" -o "$work/protocol.im" || exit 1
timeout -s KILL 280 "$engine" -noherald "$work/protocol.im" Protocol >"$work/out" || {
  echo "the program failed"; exit 1; }
diff -u "$here/somProtocol.missing" "$work/out" || exit 1
echo "SOM protocol: passed"
