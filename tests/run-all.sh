#!/usr/bin/env bash
# Every test: the normal build's unit and end-to-end tests, the unit tests
# in one process, the benchmarks once, every script the README names
# briefly, the README's recipes on the tree
# ./setup.sh run builds, the threaded programs under ThreadSanitizer, the
# unit tests again under AddressSanitizer and UBSan, and bounded fuzzing.
# Expects ./setup.sh to have installed the packages and
# built ./build.  Each stage says how long it took: the whole run must stay
# well inside CI's limit on a loaded two-core machine, so heavy tests are
# bounded (fewer rounds under the sanitizers, tests/support/testBudget.h) and
# every test has a time limit (tests/CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

stage() {  # stage NAME: ends the previous stage's timing and starts this one
  [ -n "${stageName:-}" ] && echo "== $stageName: $((SECONDS - stageStart)) s"
  stageName=$1 stageStart=$SECONDS
  [ -n "$stageName" ] && echo "== $stageName"
  return 0
}

stage "X server for the GUI tests"
# A virtual screen of our own (a free display number, which the server
# picks) with openbox as its window manager; both stop when this script
# ends.  The GUI tests skip when no display is reachable, so the rest runs
# without it.  The server keeps its state when its last client leaves: a
# reset then would clear the root's properties and refuse openbox's
# connection if it came during the reset.  A loaded machine can hold
# either up for many seconds: the tests start once openbox has named its
# check window on the root, which it does once it manages the screen.
# Keys do not repeat (-r): a test's key held up between its press and
# release by a loaded machine would be typed again.
xpids=()
# The run's own exit status is kept: the killed servers' statuses are not it.
stopX() {
  local rc=$?
  for p in "${xpids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -f "${displayfd:-}"
  exit "$rc"
}
trap stopX EXIT
if command -v Xvfb >/dev/null; then
  displayfd=$(mktemp)
  Xvfb -displayfd 3 -noreset -r -screen 0 1280x1024x24 -nolisten tcp 3>"$displayfd" >/dev/null 2>&1 &
  xpids+=($!)
  for _ in $(seq 600); do [ -s "$displayfd" ] && break; sleep 0.1; done
  if [ -s "$displayfd" ]; then
    export DISPLAY=":$(cat "$displayfd")"
    if command -v openbox >/dev/null; then
      openbox >/dev/null 2>&1 &
      xpids+=($!)
      wm=
      for _ in $(seq 600); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id # 0x' && { wm=openbox; break; }
        kill -0 "${xpids[-1]}" 2>/dev/null || break
        sleep 0.1
      done
      [ -n "$wm" ] || echo "openbox did not start: the tests that need a window manager fail"
    fi
    echo "display $DISPLAY"
  else
    echo "Xvfb did not start: the GUI tests skip"
  fi
fi

stage "include check"
python3 tests/includes/selfTest.py
python3 tests/includes/checkIncludes.py
python3 tests/includes/checkGivenNames.py
python3 tests/includes/checkSeeNames.py

stage "tests of the normal build"
# The GUI scripts wait on a window manager and the timing tests on the
# clock, both at the mercy of a loaded machine: a test that failed gets one
# more run alone, and fails the stage only if it fails again.
if ! ctest --test-dir build -j "$jobs" --output-on-failure; then
  echo "== running the failed tests once more, one at a time"
  ctest --test-dir build --rerun-failed --output-on-failure
fi

stage "unit tests in one process"
# ctest gives every test a process of its own; one run of them all finds
# state a test leaves behind for the next.  Passing tests write nothing on
# standard error, where a reader would take a line for a failure: a test
# that expects a message captures it and checks it.
unitErr=$(mktemp)
(cd build/tests && ./unit_tests --gtest_brief=1 2>"$unitErr") || { cat "$unitErr" >&2; exit 1; }
if [ -s "$unitErr" ]; then
  cat "$unitErr" >&2
  echo "the unit tests passed but wrote the lines above on standard error"
  exit 1
fi
rm -f "$unitErr"

stage "benchmarks, once each at their smallest size"
# Not timed: a benchmark that faults, answers wrong or reports an error fails the run.
bash bench/smoke.sh build

stage "every script the README names, briefly"
# Each at a round or a program or two, judged by what it prints; the list
# is the README's own.
bash tests/readmeScripts.sh build

stage "the README's recipes on the tree ./setup.sh run builds"
# A copy of this tree, built as the README's first command builds it (the
# engine and the default image only): each recipe the README gives works
# there or says what to build first.  About four minutes on two cores,
# most of it the build.
bash tests/readmeRecipes.sh

stage "worker-pool tests under ThreadSanitizer"
# The threaded call-out interface's worker pool, built alone with
# -fsanitize=thread by the normal build; any report fails the run.
TSAN_OPTIONS=halt_on_error=1:exitcode=66 build/tests/thread_tsan_tests --gtest_brief=1

stage "threaded end-to-end programs under ThreadSanitizer"
# engine-tsan is the normal engine with its threaded path instrumented
# (threaded call-outs, callbacks arriving on workers and foreign threads,
# messages from C, request posting and wake-up); it runs the programs that
# use threads, and a report fails the run (status 66, not the expected one).
# The sanitizer delivers an asynchronous signal (the timer, SIGTERM) only
# when the thread next calls a C library function it watches, which
# Smalltalk loops never do: a program here must wait rather than spin for
# a timer-driven process (CallbackYields says more).
cmake --build build -j "$jobs" --target engine-tsan
for program in Threads ForeignCallbacks CCallbacks CUnwinding CallbackTermination CancelledCall CancelThenExit ThreadCrowds \
    SaveInThreadedCall CLentStrings CallbackYields CFaults CCallbackKinds CRefusals RestartRegistrations \
    CEarlierRun CLibraryClose CWorkerEnds CCallbackFailures; do
  TSAN_OPTIONS=halt_on_error=1:exitcode=66 CCALL_FIXTURE="$PWD/build/tests/libccall_fixture.so" \
    bash tests/st/run.sh build/engine-tsan build/st/suite.im "$program" build/st/tsan
done
# The endings of call-outs: signals while C holds the Smalltalk thread, C
# that raises one on a worker or overflows its stack there.
TSAN_OPTIONS=halt_on_error=1:exitcode=66 bash tests/e2e/callout_endings.sh build build/engine-tsan

stage "sanitizer build"
cmake -S . -B build-asan -G Ninja -DENGINE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
  ${ENGINE_WERROR:+-DENGINE_WERROR="$ENGINE_WERROR"} \
  ${ENGINE_DEBUG_LINES_ONLY:+-DENGINE_DEBUG_LINES_ONLY="$ENGINE_DEBUG_LINES_ONLY"} >/dev/null
cmake --build build-asan -j "$jobs" --target unit_tests
stage "unit tests under AddressSanitizer and UBSan"
# Only unit_tests is built there: the end-to-end tests and the suite's
# programs and the user-primitive engine need the engine, stc and the
# relocatable object, so they ran in the normal build.
# A refused allocation answers null, as the C library's does: the engine's
# primitives fail on it rather than the sanitizer aborting.
# The tests run in one process for each core, each a shard of them, as they
# ran in one process above (a process for each test spent more than a
# third of the stage starting the sanitized program), and then the tests
# that take the X pointer, which ctest runs one at a time, in one process.
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1
pointerTests=$(sed -n 's/^set(POINTER_TESTS "\(.*\)")$/\1/p' tests/CMakeLists.txt)
asanOut=$(mktemp -d)
asanRun() {  # asanRun NAME [GTEST ARGUMENTS]: the sanitized tests, their output kept under NAME
  local name=$1; shift
  (cd build-asan/tests && timeout -s KILL 1800 ./unit_tests --gtest_brief=1 "$@") >"$asanOut/$name" 2>&1 ||
    { echo "== the sanitized unit tests ($name) failed:"; cat "$asanOut/$name"; return 1; }
}
shards=()
for ((i = 0; i < jobs; i++)); do
  GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i asanRun "shard $i" --gtest_filter="-$pointerTests" &
  shards+=($!)
done
asanFailed=0
for pid in "${shards[@]}"; do wait "$pid" || asanFailed=1; done
asanRun "pointer tests" --gtest_filter="$pointerTests" || asanFailed=1
rm -rf "$asanOut"
[ "$asanFailed" = 0 ]

stage "image-loader and translator fuzzing (bounded)"
# Every input the fuzzer ever failed on must pass.  A new failure found by the
# exploring run is kept under fuzz/regressions/ in this checkout and reported
# loudly, but does not fail the run: it is work for the next change to land.
# 90 seconds of exploring (30 for the translator's fuzzer) keep the whole run
# inside 45 minutes on a loaded two-core machine; fuzz/run.sh alone explores
# longer.
FUZZ_NEW_FAILURES_FATAL=0 bash fuzz/run.sh 90
stage ""
echo "== all tests: $SECONDS s"
