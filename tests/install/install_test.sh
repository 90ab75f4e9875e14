#!/usr/bin/env bash
# Installs the build into an empty prefix and builds a consumer program
# against it twice, with find_package(Norvane) and with pkg-config, then runs
# both and the installed launcher.
#   install_test.sh <build dir> <C compiler> <generator> [extra C flags]
set -euo pipefail
build=$1 cc=$2 generator=$3 cflags=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/norvane-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log"; fail "cmake --install failed"
}
# Everything lies under the prefix, in the GNU directories.
libdir=$(cd "$prefix" && dirname "$(find . -name 'libupdater.so' | head -n 1)")
libdir=${libdir#./}
[ -n "$libdir" ] || fail "no libupdater.so installed: $(cd "$prefix" && find .)"
for f in bin/updater.exe include/norvane/check.h "$libdir/cmake/Norvane/NorvaneConfig.cmake" \
         "$libdir/cmake/Norvane/NorvaneConfigVersion.cmake" "$libdir/pkgconfig/norvane.pc" \
         share/doc/norvane/README.md share/doc/norvane/docs/integrators.md; do
  [ -e "$prefix/$f" ] || fail "$f is not installed: $(cd "$prefix" && find . | sort)"
done
if [ -x "$build/bin/norvane-sign" ]; then
  [ -x "$prefix/bin/norvane-sign" ] || fail "norvane-sign is not installed"
fi
# The library carries its soname; the development link points at it.
soname=$(objdump -p "$prefix/$libdir/libupdater.so" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = libupdater.so.1 ] || fail "soname '$soname', not libupdater.so.1"
[ -e "$prefix/$libdir/$soname" ] || fail "$soname is not installed"
# Neither the package files nor a run path lead back into the build tree.
if grep -rl "$build" "$prefix/$libdir/cmake" "$prefix/$libdir/pkgconfig" >"$work/leaks.txt"; then
  fail "package files name the build directory: $(cat "$work/leaks.txt")"
fi
for f in "$prefix/bin/updater.exe" "$prefix/$libdir/$soname"; do
  if objdump -p "$f" | grep -E 'R(UN)?PATH' | grep -q "$build"; then
    fail "$f keeps a run path into the build tree"
  fi
done

run_in_scratch() {  # <program>: runs it in an empty directory (the check writes its log there)
  mkdir -p "$work/run"
  (cd "$work/run" && XDG_RUNTIME_DIR="$work/run" "$@")
}

echo "== find_package(Norvane)"
cmake -S "$here/consumer" -B "$work/cmake-consumer" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$cflags" -DCMAKE_PREFIX_PATH="$prefix" \
  >"$work/consumer-configure.log" 2>&1 || { cat "$work/consumer-configure.log"; fail "configure"; }
cmake --build "$work/cmake-consumer" >"$work/consumer-build.log" 2>&1 ||
  { cat "$work/consumer-build.log"; fail "the CMake consumer does not build"; }
run_in_scratch "$work/cmake-consumer/consumer" | grep -qx "consumer ok" ||
  fail "the CMake consumer: $(run_in_scratch "$work/cmake-consumer/consumer")"

echo "== pkg-config norvane"
if ! command -v pkg-config >/dev/null; then
  echo "pkg-config is not installed: that way is not tried"
else
  export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
  flags=$(pkg-config --cflags --libs norvane)
  # shellcheck disable=SC2086  # the flags are words
  "$cc" $cflags -o "$work/pc-consumer" "$here/consumer/consumer.c" $flags ||
    fail "the pkg-config consumer does not build with: $flags"
  LD_LIBRARY_PATH="$prefix/$libdir" run_in_scratch "$work/pc-consumer" | grep -qx "consumer ok" ||
    fail "the pkg-config consumer failed"
fi

echo "== the installed launcher"
printf 'data\n' >"$work/file.dat"
set +e
out=$("$prefix/bin/updater.exe" -hash "$work/file.dat")
rc=$?
set -e
[ "$rc" = 4 ] || fail "updater.exe -hash ended with $rc, not 4"
[ "$(printf '%s\n' "$out" | grep -c .)" = 2 ] || fail "updater.exe -hash printed: $out"
echo "installed into $prefix and linked both ways"
