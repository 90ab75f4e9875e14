#!/usr/bin/env bash
# Installs the cross toolchain, Wine and Xvfb from Debian's archive, cross-builds
# GoogleTest from the sources the system package ships, and makes a fresh
# 32-bit Wine prefix. Idempotent: each step is skipped when its result exists.
#
#   scripts/windows/setup.sh [deps-dir]     (default: build/windows-deps)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
deps=${1:-$root/build/windows-deps}
mkdir -p "$deps"
deps=$(cd "$deps" && pwd)

source "$root/scripts/apt.sh"

# --- packages -------------------------------------------------------------
# wine32 is an i386 package; Wine runs the 32-bit launcher through it.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  need_update=1
fi
packages=(
  mingw-w64 g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
  wine wine32:i386 xvfb xauth imagemagick
  googletest cmake ninja-build nginx-light python3
  autoconf automake libtool dpkg-dev
)
missing_packages "${packages[@]}"
if ((${#missing[@]})); then
  echo "windows setup: installing ${missing[*]}"
  if [ -n "${need_update:-}" ] || [ ! -e /var/lib/apt/lists/lock ] || \
     ! ls /var/lib/apt/lists/*i386_Packages* >/dev/null 2>&1; then
    apt_get update -qq
  fi
  if ! apt_install "${missing[@]}"; then
    apt_get update -qq
    apt_install "${missing[@]}"
  fi
fi

# --- GoogleTest for the cross compiler -------------------------------------
toolchain=$root/cmake/toolchain-mingw32.cmake
if [ ! -f "$deps/gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "windows setup: cross-building GoogleTest from /usr/src/googletest"
  rm -rf "$deps/gtest-build"
  cmake -S /usr/src/googletest -B "$deps/gtest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$deps/gtest" -Dgtest_disable_pthreads=OFF \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >"$deps/gtest-configure.log"
  cmake --build "$deps/gtest-build" -j "$(nproc)" >"$deps/gtest-build.log"
  cmake --install "$deps/gtest-build" >"$deps/gtest-install.log"
fi

# --- bzip2 for the cross compiler (third_party/bzip2) ----------------------
bz_src=$root/third_party/bzip2
bz_out=$deps/bzip2
if [ ! -f "$bz_out/lib/libbz2.a" ] || [ -n "$(find "$bz_src" -newer "$bz_out/lib/libbz2.a")" ]; then
  echo "windows setup: cross-building bzip2 from third_party/bzip2"
  rm -rf "$bz_out" && mkdir -p "$bz_out/obj" "$bz_out/lib" "$bz_out/include"
  for f in blocksort huffman crctable randtable compress decompress bzlib; do
    i686-w64-mingw32-gcc-posix -O2 -Wall -D_FILE_OFFSET_BITS=64 -c "$bz_src/$f.c" \
      -o "$bz_out/obj/$f.o"
  done
  i686-w64-mingw32-ar rcs "$bz_out/lib/libbz2.a" "$bz_out"/obj/*.o
  cp "$bz_src/bzlib.h" "$bz_out/include/"
fi

# --- libsodium for the cross compiler (Debian's source package) ------------
# The Ed25519 check of release manifests. Built from the source of the suite the
# system runs, so Linux and Windows builds use the same release of the library.
na_out=$deps/libsodium
if [ ! -f "$na_out/lib/libsodium.a" ]; then
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && \
     ! grep -qs '^deb-src' /etc/apt/sources.list; then
    echo "windows setup: adding deb-src entries for the system's suites"
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      case $f in *norvane-src.sources) continue ;; esac
      sed -n '/^Types:.*deb/,/^$/p' "$f" | sed 's/^Types:.*/Types: deb-src/'
      echo
    done | $SUDO tee /etc/apt/sources.list.d/norvane-src.sources >/dev/null
    if [ -f /etc/apt/sources.list ]; then
      sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list | \
        $SUDO tee /etc/apt/sources.list.d/norvane-src.list >/dev/null
    fi
    apt_get update -qq
  fi
  echo "windows setup: cross-building libsodium from Debian's source package"
  rm -rf "$deps/libsodium-src" && mkdir -p "$deps/libsodium-src"
  (cd "$deps/libsodium-src" && apt-get source -qq libsodium >"$deps/libsodium-source.log" 2>&1)
  na_src=$(find "$deps/libsodium-src" -mindepth 1 -maxdepth 1 -type d -name 'libsodium-*' | head -n 1)
  (cd "$na_src" && autoreconf -fi >"$deps/libsodium-autoreconf.log" 2>&1 &&
   ./configure --host=i686-w64-mingw32 CC=i686-w64-mingw32-gcc-posix --prefix="$na_out" \
     --disable-shared --enable-static --disable-pie >"$deps/libsodium-configure.log" 2>&1 &&
   make -j "$(nproc)" >"$deps/libsodium-build.log" 2>&1 &&
   make install >"$deps/libsodium-install.log" 2>&1)
fi

# --- zstd for the cross compiler (Debian's source package) -----------------
# The chunk store's compression. The library's sources alone are compiled, like
# bzip2's; a source version the archive no longer serves is replaced by the
# newest one it still has.
zs_out=$deps/zstd
if [ ! -f "$zs_out/lib/libzstd.a" ]; then
  echo "windows setup: cross-building zstd from Debian's source package"
  rm -rf "$deps/zstd-src" "$zs_out" && mkdir -p "$deps/zstd-src" "$zs_out/obj" "$zs_out/lib" \
    "$zs_out/include"
  if ! (cd "$deps/zstd-src" && apt-get source -qq libzstd >"$deps/zstd-source.log" 2>&1); then
    for v in $(apt-cache showsrc libzstd | sed -n 's/^Version: //p' | sort -rV); do
      (cd "$deps/zstd-src" && apt-get source -qq "libzstd=$v" >>"$deps/zstd-source.log" 2>&1) && break
    done
  fi
  zs_src=$(find "$deps/zstd-src" -mindepth 1 -maxdepth 1 -type d -name 'libzstd-*' | head -n 1)
  for f in "$zs_src"/lib/common/*.c "$zs_src"/lib/compress/*.c "$zs_src"/lib/decompress/*.c; do
    i686-w64-mingw32-gcc-posix -O2 -DZSTD_DISABLE_ASM -I"$zs_src/lib" \
      -I"$zs_src/lib/common" -c "$f" -o "$zs_out/obj/$(basename "$f" .c).o"
  done
  i686-w64-mingw32-ar rcs "$zs_out/lib/libzstd.a" "$zs_out"/obj/*.o
  cp "$zs_src/lib/zstd.h" "$zs_src/lib/zstd_errors.h" "$zs_out/include/"
fi

# --- Wine prefix ----------------------------------------------------------
bash "$root/scripts/windows/wine_prefix.sh" "$deps/wineprefix"
echo "windows setup: ready in $deps"
