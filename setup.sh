#!/usr/bin/env bash
# Installs what the build needs, builds, and then, by mode:
#   ./setup.sh          install and build every target
#   ./setup.sh run      install, build only the engine and the default image,
#                       and run the engine on that image
#   ./setup.sh test     install, build every target, and run every test
#                       (normal and sanitizer builds, fuzzing)
# ENGINE_WERROR=ON (as CI sets it) fails the build on any compiler warning;
# ENGINE_DEBUG_LINES_ONLY=ON (CI's too) keeps only the debug information of
# lines and functions, which is quicker to build.
set -euo pipefail
cd "$(dirname "$0")"
mode=${1:-build}
jobs=$(nproc)

packages=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config gzip
          libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
          libunicorn-dev binutils-powerpc-linux-gnu libgmp-dev python3-clang-14
          libffi-dev libxbyak-dev libzydis-dev valgrind
          libx11-dev libxext-dev libxrender-dev libxrandr-dev libxcursor-dev
          libxtst-dev libxfixes-dev libcairo2-dev libpango1.0-dev
          xvfb xauth openbox x11-apps x11-utils xdotool xclip fonts-dejavu-core fonts-dejavu-extra poppler-utils)

install_packages() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

build() {  # build [targets...]: all of ./build when none are named
  cmake -S . -B build -G Ninja "${configure[@]}" >/dev/null
  local targets=()
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --build build -j "$jobs" "${targets[@]}"
}
# ENGINE_WERROR=ON in the environment (CI's) makes any compiler warning
# fail the build; without it the build directory keeps its setting.
configure=()
[ -n "${ENGINE_WERROR:-}" ] && configure+=(-DENGINE_WERROR="$ENGINE_WERROR")
[ -n "${ENGINE_DEBUG_LINES_ONLY:-}" ] && configure+=(-DENGINE_DEBUG_LINES_ONLY="$ENGINE_DEBUG_LINES_ONLY")

install_packages

case "$mode" in
  build) build ;;
  # The demo needs the engine and its default image (which stc writes);
  # the tests, benchmarks and other flavours wait for a plain build.
  run) build engine default-image; shift; exec ./build/engine "$@" ;;
  test) build; exec bash tests/run-all.sh ;;
  *) echo "usage: $0 [build|run|test]" >&2; exit 2 ;;
esac
