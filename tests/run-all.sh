#!/usr/bin/env bash
# Every test: the normal build's unit and end-to-end tests, then the unit
# tests again under AddressSanitizer and UBSan.  Expects ./setup.sh to have
# installed the packages and built ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

echo "== X server for the GUI tests"
# A virtual screen of our own (the first free display number from 90) with
# openbox as its window manager; both stop when this script ends.  The GUI
# tests skip when no display is reachable, so the rest runs without it.
xpids=()
stopX() { for p in "${xpids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; }
trap stopX EXIT
if command -v Xvfb >/dev/null; then
  n=90
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xpids+=($!)
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  export DISPLAY=":$n"
  if command -v openbox >/dev/null; then
    openbox >/dev/null 2>&1 &
    xpids+=($!)
    sleep 1
  fi
  echo "display $DISPLAY"
fi

echo "== include check"
python3 tests/includes/selfTest.py
python3 tests/includes/checkIncludes.py

echo "== sanitizer build"
cmake -S . -B build-asan -G Ninja -DENGINE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan -j "$jobs" --target unit_tests
echo "== unit tests under AddressSanitizer and UBSan"
# Only unit_tests is built there: the end-to-end tests and the suite's
# programs need the engine and stc, so they run in the normal build below.
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure -R '^[A-Za-z]'  -E '^(e2e|st)\.'

echo "== tests of the normal build"
ctest --test-dir build -j "$jobs" --output-on-failure

echo "== unit tests in one process"
# ctest gives every test a process of its own; one run of them all finds
# state a test leaves behind for the next (about 40 seconds).
(cd build/tests && ./unit_tests --gtest_brief=1)

echo "== image-loader fuzzing (bounded)"
# Every input the fuzzer ever failed on must pass.  A new failure found by the
# exploring run is kept under fuzz/regressions/ in this checkout and reported
# loudly, but does not fail the run: it is work for the next change to land.
FUZZ_NEW_FAILURES_FATAL=0 bash fuzz/run.sh
