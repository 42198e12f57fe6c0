#!/usr/bin/env bash
# The operator program of somfirst/ read by SOM's own parser: SomSom, SOM's
# interpreter written in SOM, compiled by stc and run on the engine, runs
# SomOperators from its source and prints what stc's reading of it prints
# (somfirst/expected/SomOperators.out).
#   somGrammar.sh STC ENGINE SOM_DIR WORKDIR
set -u
stc=$1 som=$3 work=$4
engine=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -d "$som/SomSom/src" ] || [ ! -d "$som/Smalltalk" ]; then
  echo "somGrammar: no SOM sources at $som: skipped"
  exit 77
fi
som=$(cd "$som" && pwd)
mkdir -p "$work"
classPath=
for d in "$som"/SomSom/src/*/; do classPath="$classPath${classPath:+:}${d%/}"; done
"$stc" -cp "$classPath" -o "$work/somsom.im" 2>"$work/stc.err" || { cat "$work/stc.err"; exit 1; }
(cd "$som" && timeout -s KILL 120 "$engine" -noherald "$work/somsom.im" Main -cp "Smalltalk:$here/somfirst" \
  "$here/somfirst/SomOperators.som") >"$work/out" 2>&1
status=$?
if [ $status != 0 ] || ! diff -u "$here/somfirst/expected/SomOperators.out" "$work/out"; then
  echo "somGrammar: SOM's parser read SomOperators otherwise (status $status)"
  exit 1
fi
echo "somGrammar: passed"
