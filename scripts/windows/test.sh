#!/usr/bin/env bash
# The Windows stage: set-up, cross build, and every test under Wine.
#   scripts/windows/test.sh [build-dir]   (default: build/windows)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
dir=${1:-$root/build/windows}
start=$(date +%s)
export NORVANE_WINDOWS_DEPS=${NORVANE_WINDOWS_DEPS:-$root/build/windows-deps}

bash scripts/windows/setup.sh "$NORVANE_WINDOWS_DEPS"
setup_done=$(date +%s)
bash scripts/windows/build.sh "$dir"
# The launcher scenarios sign their version files with the Linux signing tool:
# the one of the Linux stage when it ran, else one built here.
if [ -z "${NORVANE_SIGNER:-}" ]; then
  if [ -x build/normal/bin/norvane-sign ]; then
    NORVANE_SIGNER=$root/build/normal/bin/norvane-sign
  else
    host=${dir}-host
    cmake -S "$root" -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANE_BENCH=OFF \
      >"$NORVANE_WINDOWS_DEPS/host-configure.log"
    cmake --build "$host" -j "${NORVANE_JOBS:-$(nproc)}" --target norvane-sign >"$NORVANE_WINDOWS_DEPS/host-build.log"
    NORVANE_SIGNER=$host/bin/norvane-sign
  fi
fi
export NORVANE_SIGNER
build_done=$(date +%s)

source "$root/scripts/windows/wine_env.sh"
norvane_wineserver_start
trap norvane_wineserver_stop EXIT
# Tests that state POSIX behaviour are left out (see posix_only_tests.txt).
skip=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' scripts/windows/posix_only_tests.txt |
       sed 's/[.]/[.]/g' | paste -sd '|')
(cd "$dir" && ctest --output-on-failure -j "${NORVANE_JOBS:-$(nproc)}" --timeout 600 ${skip:+-E "^($skip)\$"})
end=$(date +%s)
echo "windows stage: $((end - start)) s (set-up $((setup_done - start)) s, build" \
     "$((build_done - setup_done)) s, tests $((end - build_done)) s)"
