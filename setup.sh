#!/usr/bin/env bash
# Installs what the build needs, builds every target, and then, by mode:
#   ./setup.sh          install and build
#   ./setup.sh run      ... and run the engine on the default image
#   ./setup.sh test     ... and run every test (normal and sanitizer builds)
set -euo pipefail
cd "$(dirname "$0")"
mode=${1:-build}
jobs=$(nproc)

packages=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config gzip
          libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
          libunicorn-dev binutils-powerpc-linux-gnu libgmp-dev python3-clang-14
          libffi-dev libxbyak-dev libzydis-dev libcapstone-dev
          libx11-dev libxext-dev libxrender-dev libxrandr-dev libxcursor-dev
          libxtst-dev libxfixes-dev libcairo2-dev libpango1.0-dev
          xvfb xauth openbox x11-apps xdotool xclip fonts-dejavu-core poppler-utils)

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

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

install_packages
build build

case "$mode" in
  build) ;;
  run) shift; exec ./build/engine "$@" ;;
  test) exec bash tests/run-all.sh ;;
  *) echo "usage: $0 [build|run|test]" >&2; exit 2 ;;
esac
