#!/usr/bin/env bash
# The main job: builds the launcher and shows it at work on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh
cmake -S "$root" -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANE_BENCH=OFF >/dev/null
cmake --build build/demo -j "$(nproc)" --target updater
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp README.md "$work/sample.txt"
cd "$work"
echo "== updater.exe -hash sample.txt"
set +e
"$root/build/demo/bin/updater.exe" -hash sample.txt
echo "(exit code $? - every tool mode ends with 4)"
