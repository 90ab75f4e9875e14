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
build_done=$(date +%s)

source "$root/scripts/windows/wine_env.sh"
norvane_wineserver_start
trap norvane_wineserver_stop EXIT
# Tests that state POSIX behaviour are left out (see posix_only_tests.txt).
skip=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' scripts/windows/posix_only_tests.txt |
       sed 's/[.]/[.]/g' | paste -sd '|')
(cd "$dir" && ctest --output-on-failure -j "$(nproc)" --timeout 600 ${skip:+-E "^($skip)\$"})
end=$(date +%s)
echo "windows stage: $((end - start)) s (set-up $((setup_done - start)) s, build" \
     "$((build_done - setup_done)) s, tests $((end - build_done)) s)"
