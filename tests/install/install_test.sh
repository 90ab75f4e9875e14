#!/usr/bin/env bash
# Installs the build into an empty prefix and builds a consumer program
# against it twice, with find_package(Norvane) and with pkg-config, then runs
# both and the installed launcher.
#   install_test.sh <build dir> <C compiler> <generator> [extra C flags]
# For the Windows build, NORVANE_TOOLCHAIN names the toolchain file the
# consumer is configured with, and the programs run under Wine
# (scripts/windows/wine_run.sh), finding updater.dll through WINEPATH.
set -euo pipefail
build=$1 cc=$2 generator=$3 cflags=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/norvane-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }
windows=0
[ -n "${NORVANE_TOOLCHAIN:-}" ] && windows=1

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log"; fail "cmake --install failed"
}
# Everything lies under the prefix, in the GNU directories.
if [ "$windows" = 1 ]; then
  library=libupdater.dll.a  # the import library; the DLL is a program file
else
  library=libupdater.so
fi
libdir=$(cd "$prefix" && dirname "$(find . -name "$library" | head -n 1)")
libdir=${libdir#./}
[ -n "$libdir" ] && [ "$libdir" != . ] || fail "no $library installed: $(cd "$prefix" && find .)"
expected=(bin/updater.exe include/norvane/check.h "$libdir/cmake/Norvane/NorvaneConfig.cmake"
          "$libdir/cmake/Norvane/NorvaneConfigVersion.cmake" "$libdir/pkgconfig/norvane.pc"
          share/doc/norvane/README.md share/doc/norvane/docs/integrators.md)
[ "$windows" = 1 ] && expected+=(bin/updater.dll)
for f in "${expected[@]}"; do
  [ -e "$prefix/$f" ] || fail "$f is not installed: $(cd "$prefix" && find . | sort)"
done
if [ -x "$build/bin/norvane-sign" ]; then
  [ -x "$prefix/bin/norvane-sign" ] || fail "norvane-sign is not installed"
fi
# The package files never lead back into the build tree.
if grep -rl "$build" "$prefix/$libdir/cmake" "$prefix/$libdir/pkgconfig" >"$work/leaks.txt"; then
  fail "package files name the build directory: $(cat "$work/leaks.txt")"
fi
if [ "$windows" = 0 ]; then
  # The library carries its soname; the development link points at it; no
  # run path leads into the build tree.
  soname=$(objdump -p "$prefix/$libdir/libupdater.so" | awk '$1 == "SONAME" { print $2 }')
  [ "$soname" = libupdater.so.1 ] || fail "soname '$soname', not libupdater.so.1"
  [ -e "$prefix/$libdir/$soname" ] || fail "$soname is not installed"
  for f in "$prefix/bin/updater.exe" "$prefix/$libdir/$soname"; do
    if objdump -p "$f" | grep -E 'R(UN)?PATH' | grep -q "$build"; then
      fail "$f keeps a run path into the build tree"
    fi
  done
fi

# run <program> [args...]: in an empty directory (a check writes its log
# there), with the installed library on the loader's path.
run() {
  mkdir -p "$work/run"
  if [ "$windows" = 1 ]; then
    (cd "$work/run" && WINEPATH="Z:${prefix//\//\\}\\bin" \
       bash "$here/../../scripts/windows/wine_run.sh" "$@")
  else
    (cd "$work/run" && XDG_RUNTIME_DIR="$work/run" LD_LIBRARY_PATH="$prefix/$libdir" "$@")
  fi
}

echo "== find_package(Norvane)"
toolchain=()
if [ "$windows" = 1 ]; then
  toolchain=(-DCMAKE_TOOLCHAIN_FILE="$NORVANE_TOOLCHAIN" -DNORVANE_WINDOWS_DEPS="${NORVANE_WINDOWS_DEPS:-}"
             -DNorvane_DIR="$prefix/$libdir/cmake/Norvane")
else
  toolchain=(-DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix")
fi
cmake -S "$here/consumer" -B "$work/cmake-consumer" -G "$generator" "${toolchain[@]}" \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$cflags" \
  >"$work/consumer-configure.log" 2>&1 || { cat "$work/consumer-configure.log"; fail "configure"; }
cmake --build "$work/cmake-consumer" >"$work/consumer-build.log" 2>&1 ||
  { cat "$work/consumer-build.log"; fail "the CMake consumer does not build"; }
consumer=$work/cmake-consumer/consumer
[ "$windows" = 1 ] && consumer+=.exe
out=$(run "$consumer" 2>&1) || true
printf '%s\n' "$out" | grep -q "^consumer ok" || fail "the CMake consumer: $out"

echo "== pkg-config norvane"
if ! command -v pkg-config >/dev/null; then
  echo "pkg-config is not installed: that way is not tried"
else
  flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig" \
          pkg-config --cflags --libs norvane)
  # shellcheck disable=SC2086  # the flags are words
  "$cc" $cflags -o "$work/pc-consumer.exe" "$here/consumer/consumer.c" $flags ||
    fail "the pkg-config consumer does not build with: $flags"
  out=$(run "$work/pc-consumer.exe" 2>&1) || true
  printf '%s\n' "$out" | grep -q "^consumer ok" || fail "the pkg-config consumer: $out"
fi

echo "== the installed launcher"
mkdir -p "$work/run"
printf 'data\n' >"$work/run/file.dat"
set +e
out=$(run "$prefix/bin/updater.exe" -hash file.dat 2>/dev/null)
rc=$?
set -e
[ "$rc" = 4 ] || fail "updater.exe -hash ended with $rc, not 4"
[ "$(printf '%s\n' "$out" | grep -c 'file.dat')" = 2 ] || fail "updater.exe -hash printed: $out"
echo "installed into $prefix and linked both ways"
