#!/usr/bin/env bash
# Times threaded call-outs from Smalltalk itself: ThreadedCallBench prints
# the time per call of an empty C function made synchronously, threaded
# from one process and threaded from eight processes at once, and their
# ratios, all measured in one run.
#   bench/st/threaded.sh [BUILD_DIR]      (default: build)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
image=$build/bench-threaded.im
"$build/stc" -cp "$here/programs" -o "$image"
"$build/engine" -noherald "$image" ThreadedCallBench
