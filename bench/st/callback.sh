#!/usr/bin/env bash
# Times callbacks from Smalltalk itself: CallbackBench prints the time of a
# direct C call, of a callback round trip and of qsort of 10,000 integers
# with a Smalltalk comparator, and their ratios, all measured in one run.
#   bench/st/callback.sh [BUILD_DIR]      (default: build)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
image=$(mktemp --suffix=.im)
trap 'rm -f "$image"' EXIT
"$build/stc" -cp "$here/programs" -o "$image"
"$build/engine" -noherald "$image" CallbackBench
