#!/usr/bin/env bash
# Layout as a test axis: where code lands in the native-method zone, where
# objects land in eden, and when blocks are translated, are all decided by
# sizes a program never sees.  A fault that depends on them hides at the
# default sizes and moves with any change, so the same programs run again
# under other zone sizes (-z: small ones compact the zone many times),
# other eden sizes (the image header's eden factor: small ones scavenge
# often), translation thresholds and the interpreter alone, with address
# randomisation on and off.
#
#   layout.sh STC WORKDIR MODE ENGINE...
#
# The programs: SOM's interpreter written in SOM booting its universe and
# running SOM's test suite on its own frames (from ../shared/som beside the
# source tree, or LAYOUT_SOM_DIR; without it they are skipped, status 77),
# and the st suite (LAYOUT_SUITE_IMAGE).  MODE ci runs a bounded cross of the
# axes with SOM's programs on each ENGINE, and suite the st suite under one
# layout on the first (CI's, as tests of their own that run side by side);
# full runs every combination on each ENGINE and the suite under a cross of
# them (a developer's run, some minutes).
set -u
stc=$1 work=$2 mode=$3
shift 3
engines=("$@")
here=$(cd "$(dirname "$0")" && pwd)
som=${LAYOUT_SOM_DIR:-$here/../../../shared/som}
mkdir -p "$work"
work=$(cd "$work" && pwd)

# edenImage FACTOR: the SomSom image with the eden size factor (10000 is the
# default size) at header offset 160 and the header's checksum made anew.
edenImage() {
  local from=$1 factor=$2 to=$3
  python3 - "$from" "$to" "$factor" <<'EOF'
import struct, sys
src, dst, factor = sys.argv[1], sys.argv[2], int(sys.argv[3])
image = bytearray(open(src, 'rb').read())
struct.pack_into('<I', image, 160, factor)
checksum = sum(image[i] + image[i + 1] * 65536 for i in range(0, 508, 2)) & 0xFFFFFFFF
struct.pack_into('<I', image, 508, checksum)
open(dst, 'wb').write(image)
EOF
}
edens=(10000 1000 200)
# somImages: SomSom compiled, and an image of it for each eden size.
somImages() {
  if [ ! -d "$som/SomSom/src" ] || [ ! -d "$som/Smalltalk" ]; then
    echo "layout: no SOM sources at $som: skipped"
    exit 77
  fi
  som=$(cd "$som" && pwd)
  local classPath=$here/layout d e
  for d in "$som"/SomSom/src/*/; do classPath="$classPath:${d%/}"; done
  "$stc" -cp "$classPath" -o "$work/somsom.im" 2>"$work/stc.err" || { cat "$work/stc.err"; exit 1; }
  for e in "${edens[@]}"; do edenImage "$work/somsom.im" "$e" "$work/somsom-$e.im"; done
}

runs=0 failures=0
# What the engine says, once, when a program outgrows a small zone.
zoneNote='Note: the native-method zone ([0-9]* bytes) is too small for this program'
# layoutRun ENGINE EDEN ZONE THRESHOLD ASLR: boots SomSom's universe, then runs
# SOM's test suite on it; a threshold of 0 runs the interpreter alone.
layoutRun() {
  local engine=$1 eden=$2 zone=$3 threshold=$4 aslr=$5
  local what="$(basename "$engine") eden factor $eden, zone ${zone:-default}, threshold ${threshold/#0/interpreter}, randomisation $aslr"
  local opts=() env=() prefix=()
  [ -n "$zone" ] && opts=(-z "$zone")
  if [ "$threshold" = 0 ]; then env=(ENGINE_PPC_INTERPRET=1); else env=(ENGINE_PPC_THRESHOLD="$threshold"); fi
  [ "$aslr" = off ] && prefix=(setarch "$(uname -m)" -R)
  local image=$work/somsom-$eden.im out status
  runs=$((runs + 1))
  out=$(cd "$som" && env "${env[@]}" timeout -s KILL 120 "${prefix[@]}" "$engine" -noherald "${opts[@]}" "$image" SomSomBoot 2>&1)
  status=$?
  out=$(grep -v "^$zoneNote" <<<"$out")
  if [ $status != 0 ] || [ "$out" != ok ]; then
    failures=$((failures + 1))
    echo "FAILED boot: $what: status $status: $(tail -n 3 <<<"$out")"
    return
  fi
  out=$(cd "$som" && env "${env[@]}" timeout -s KILL 240 "${prefix[@]}" "$engine" -noherald "${opts[@]}" "$image" Main \
    -cp Smalltalk TestSuite/TestHarness.som 2>&1)
  status=$?
  if [ $status != 0 ] || ! grep -q '^Total number of tests: *221$' <<<"$out" ||
     ! grep -q '^Number of successful tests: *221$' <<<"$out"; then
    failures=$((failures + 1))
    echo "FAILED tests: $what: status $status: $(tail -n 4 <<<"$out" | tr '\n' ' ')"
  fi
}

# thrashRun ENGINE: SOM's test suite at the smallest zone, whose code the
# suite outgrows, against the default zone: the engine says so once, and
# the blocks translated for the host stay within a bound many times the
# default run's (a thrash that translated every send again exceeds it by
# far, and takes minutes).
thrashRun() {
  local engine=$1 small=$work/thrash-small.jit normal=$work/thrash-default.jit out
  runs=$((runs + 1))
  rm -f "$small" "$normal"
  (cd "$som" && ENGINE_PPC_JIT_STATS=$normal timeout -s KILL 240 "$engine" -noherald "$work/somsom-10000.im" Main \
    -cp Smalltalk TestSuite/TestHarness.som >/dev/null 2>&1)
  out=$(cd "$som" && ENGINE_PPC_JIT_STATS=$small timeout -s KILL 240 "$engine" -noherald -z 40000 \
    "$work/somsom-10000.im" Main -cp Smalltalk TestSuite/TestHarness.som 2>&1)
  local status=$? a b
  a=$(awk '$1 == "blocks" { print $2 }' "$normal" 2>/dev/null)
  b=$(awk '$1 == "blocks" { print $2 }' "$small" 2>/dev/null)
  if [ $status != 0 ] || ! grep -q '^Number of successful tests: *221$' <<<"$out" ||
     [ "$(grep -c "^$zoneNote" <<<"$out")" != 1 ] || [ -z "$a" ] || [ -z "$b" ] || [ "$b" -gt $((a * 250)) ]; then
    failures=$((failures + 1))
    echo "FAILED thrash: $(basename "$engine") zone 40000: status $status, blocks $b against $a at the default zone," \
      "$(grep -c "^$zoneNote" <<<"$out") notes: $(tail -n 3 <<<"$out" | tr '\n' ' ')"
  fi
}

zones=("" 40000 60000 100000 200000 300000 2000000)
thresholds=(1 2 16 255 0)
if [ "$mode" = full ]; then
  somImages
  for engine in "${engines[@]}"; do
    for eden in "${edens[@]}"; do for zone in "${zones[@]}"; do for t in "${thresholds[@]}"; do
      for aslr in on off; do layoutRun "$engine" "$eden" "$zone" "$t" "$aslr"; done
    done; done; done
  done
elif [ "$mode" = ci ]; then
  # Every zone size with every threshold on each engine, the eden sizes and
  # randomisation turned through from run to run.
  somImages
  i=0
  for engine in "${engines[@]}"; do
    for zone in "" 40000 100000 300000; do for t in 1 2 16 255; do
      aslr=on; [ $((i % 2)) = 1 ] && aslr=off
      layoutRun "$engine" "${edens[$((i % 3))]}" "$zone" "$t" "$aslr"
      i=$((i + 1))
    done; done
  done
  thrashRun "${engines[0]}"
fi

# suiteRun EDEN ZONE THRESHOLD: the st suite's programs on the first engine,
# each compared with its expected output as ctest does.
suiteRun() {
  local eden=$1 zone=$2 t=$3 expected name
  # Made again when the suite's image is newer: a build's work directory
  # outlives the programs that went into it.
  [ "$work/suite-$eden.im" -nt "$LAYOUT_SUITE_IMAGE" ] ||
    edenImage "$LAYOUT_SUITE_IMAGE" "$eden" "$work/suite-$eden.im"
  local wrapper=$work/engine-z$zone
  printf '#!/bin/sh\nexec "%s" -z %s "$@"\n' "${engines[0]}" "$zone" >"$wrapper"
  chmod +x "$wrapper"
  for expected in "$here"/expected/*.out; do
    name=$(basename "$expected" .out)
    case $name in
      *.restart) continue ;;
      # Asks whether an object is still young after 20,000 frames became
      # contexts, which a small eden tenures: its answer is the layout's.
      ResumedFrames) continue ;;
    esac
    runs=$((runs + 1))
    if ! ENGINE_PPC_THRESHOLD=$t bash "$here/run.sh" "$wrapper" "$work/suite-$eden.im" "$name" \
        "$work/suite-$eden-$zone-$t" >"$work/suite.log" 2>&1; then
      failures=$((failures + 1))
      echo "FAILED st $name: eden factor $eden, zone $zone, threshold $t"
      tail -n 20 "$work/suite.log"
    fi
  done
}

if [ "$mode" = full ] && [ -n "${LAYOUT_SUITE_IMAGE:-}" ]; then
  for eden in 10000 200; do for zone in 60000 300000; do for t in 1 255; do
    suiteRun "$eden" "$zone" "$t"
  done; done; done
elif [ "$mode" = suite ]; then
  suiteRun 200 60000 2
fi

echo "layout: $runs runs, $failures failed"
[ $failures = 0 ]
