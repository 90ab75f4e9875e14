#!/usr/bin/env bash
# Configures and builds the Windows launcher with the MinGW-w64 cross compiler.
#   scripts/windows/build.sh [build-dir] [cmake args...]   (default: build/windows)
# Needs scripts/windows/setup.sh first (NORVANE_WINDOWS_DEPS, default build/windows-deps).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
dir=${1:-$root/build/windows}
shift || true
source "$root/scripts/windows/wine_env.sh"
# The test discovery runs each test program under Wine while building.
norvane_wineserver_start
trap norvane_wineserver_stop EXIT
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw32.cmake" \
  -DNORVANE_WINDOWS_DEPS="$NORVANE_WINDOWS_DEPS" \
  -DNORVANE_WERROR=ON -DNORVANE_BENCH=OFF -DNORVANE_FUZZ=OFF -DBUILD_TESTING=ON "$@"
cmake --build "$dir" -j "${NORVANE_JOBS:-$(nproc)}"
