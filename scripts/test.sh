#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: once in the normal
# build, once with AddressSanitizer + UndefinedBehaviorSanitizer, once with
# ThreadSanitizer, and in the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${NORVANE_JOBS:-$(nproc)}

bash scripts/setup.sh

run_build() {  # <dir> <cmake args...>
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANE_WERROR=ON \
    -DBUILD_TESTING=ON "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

echo "=== normal build ==="
run_build build/normal

echo "=== AddressSanitizer + UndefinedBehaviorSanitizer build ==="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_build build/asan -DNORVANE_ASAN=ON -DNORVANE_UBSAN=ON -DNORVANE_BENCH=OFF

echo "=== ThreadSanitizer build ==="
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_build build/tsan -DNORVANE_TSAN=ON -DNORVANE_BENCH=OFF

# The Windows build: the same core cross-compiled with MinGW-w64, its tests
# run under Wine (scripts/windows/). NORVANE_WINDOWS=0 skips it.
if [ "${NORVANE_WINDOWS:-1}" = 1 ]; then
  echo "=== Windows build (MinGW-w64, tests under Wine) ==="
  bash scripts/windows/test.sh build/windows
fi
