# Cross build for 32-bit Windows with MinGW-w64.
#
# The posix thread model is required: the win32 model of this GCC has no
# std::mutex/std::thread. -static keeps libstdc++, libgcc and libwinpthread
# inside each executable so that a copied updater.exe runs without DLLs.
#
#   cmake -S . -B build/windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake \
#     -DNORVANE_WINDOWS_DEPS=build/windows-deps
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(_triple i686-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-ranlib CACHE FILEPATH "")

# Where scripts/windows/setup.sh put the cross-built GoogleTest, bzip2, libsodium and zstd.
set(NORVANE_WINDOWS_DEPS "" CACHE PATH "directory made by scripts/windows/setup.sh")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NORVANE_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
if(NORVANE_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${NORVANE_WINDOWS_DEPS}/gtest ${NORVANE_WINDOWS_DEPS}/bzip2
       ${NORVANE_WINDOWS_DEPS}/libsodium ${NORVANE_WINDOWS_DEPS}/zstd)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# MinGW's own printf family: C99 formats (%zu, %lld) on every Windows.
set(CMAKE_C_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1")
set(CMAKE_CXX_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Tests and tools run under Wine from the Linux side, each with a time-out.
# Always the prefix of NORVANE_WINDOWS_DEPS, whatever the caller has set.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env NORVANE_WINDOWS_DEPS=${NORVANE_WINDOWS_DEPS}
    WINEPREFIX=${NORVANE_WINDOWS_DEPS}/wineprefix
    ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine_run.sh)
