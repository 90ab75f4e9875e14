#!/usr/bin/env bash
# A publisher's machine without GoogleTest and Google Benchmark: in a mount
# namespace of its own, every file of their Debian packages is hidden; there
# the tree configures with -DBUILD_TESTING=OFF and builds the launcher,
# norvane-sign and the library. As a control, configuring with the tests on
# must fail there for want of GoogleTest. The build then installs. Exit 77
# (a skip) without namespaces.
#   without_test_stack.sh <source dir> <C compiler> <C++ compiler> <generator> [launcher]
set -euo pipefail
source_dir=$1 cc=$2 cxx=$3 generator=$4 launcher=${5:-}
if [ "${NORVANE_IN_NAMESPACE:-}" != 1 ]; then
  unshare --mount true 2>/dev/null || { echo "SKIP: cannot create a mount namespace (needs root)"; exit 77; }
  command -v dpkg >/dev/null || { echo "SKIP: no dpkg to find the test packages' files"; exit 77; }
  NORVANE_IN_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/norvane-notests.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Hide every file the packages installed (directories go with their files).
hidden=0
while read -r path; do
  if [ -f "$path" ] && [ ! -L "$path" ]; then
    mount --bind /dev/null "$path"
    hidden=$((hidden + 1))
  elif [ -L "$path" ]; then
    # A link (libbenchmark.so): hide what it names.
    target=$(readlink -f "$path")
    [ -f "$target" ] && mount --bind /dev/null "$target" && hidden=$((hidden + 1))
  fi
done < <(dpkg -L libgtest-dev libgmock-dev googletest libbenchmark-dev 2>/dev/null | sort -u)
echo "hid $hidden files of GoogleTest and Google Benchmark"
[ "$hidden" -gt 0 ] || echo "(none installed: this machine has no test stack anyway)"

configure() {  # <build dir> <BUILD_TESTING>
  cmake -S "$source_dir" -B "$1" -G "$generator" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" ${launcher:+-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher} \
    ${launcher:+-DCMAKE_C_COMPILER_LAUNCHER=$launcher} -DNORVANE_WERROR=ON -DBUILD_TESTING="$2"
}

if [ "$hidden" -gt 0 ]; then
  if configure "$work/control" ON >"$work/control.log" 2>&1; then
    fail "with the tests on, configuring succeeded although GoogleTest is hidden"
  fi
  grep -q GTest "$work/control.log" || fail "the control failed for another reason: $(tail -20 "$work/control.log")"
fi

configure "$work/tools" OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configuring with -DBUILD_TESTING=OFF failed"; }
targets=(updater updater_check)
grep -q 'norvane-sign:' "$work/tools/build.ninja" 2>/dev/null && targets+=(norvane-sign)
cmake --build "$work/tools" -j "${NORVANE_BUILD_JOBS:-4}" --target "${targets[@]}" \
  >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; fail "the tools do not build"; }
for f in bin/updater.exe bin/libupdater.so; do
  [ -e "$work/tools/$f" ] || fail "$f was not built"
done
# Nothing of the test tree was configured.
[ ! -d "$work/tools/tests" ] && [ ! -d "$work/tools/bench" ] && [ ! -d "$work/tools/fuzz" ] ||
  fail "tests, benchmarks or fuzz replays were configured"
# And it installs like the full build.
cmake --install "$work/tools" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install of the tools failed"; }
for f in bin/updater.exe include/norvane/check.h; do
  [ -e "$work/prefix/$f" ] || fail "$f was not installed"
done
echo "built ${targets[*]} without GoogleTest or Google Benchmark, and installed them"
