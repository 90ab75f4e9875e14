# The layering of the tree, checked on every test run:
#   cmake -DSOURCE_DIR=<repository> -P cmake/check_layers.cmake
#
# Every directory of include/, lib/ and tools/ sits on a level; its sources may include
# headers of their own directory and of directories on lower levels only, so
# the directory graph cannot have a cycle. Tests (`*_test.cc`, `*_test_*.h`)
# may reach anything: they live beside the code they test.
#
# Besides, only the platform backends (lib/platform/posix, lib/platform/win32)
# may include an OS header or test an OS macro.
#
# A new directory must be given a level here; the check fails until it is.
cmake_minimum_required(VERSION 3.20)

set(_levels
  "include=0"
  "lib/platform=0"
  "lib/core=1"
  "lib/watchdog=2"
  "tools/updater/resources=2"
  "tools/updater/net=3"
  "tools/updater/run=3"
  "tools/updater/formats=3"
  "tools/updater/engine=4"
  "tools/updater/release=5"
  "tools/updater/window=5"
  "tools/signer=5"
  "tools/demo_game=5"
  "tools/updater/app=6")

# The generated build settings (build_config.h) may be read everywhere.
set(_anywhere "build_config.h")

set(_os_headers
  "windows|winsock2|ws2tcpip|winternl|shlobj|shellapi|commctrl|objbase|unistd|spawn|poll|pty|dlfcn"
  "|fcntl|termios|pthread|netdb|signal|ucontext|dirent|sys/|netinet/|arpa/|gtk/|gdk/|X11/")
string(JOIN "" _os_headers ${_os_headers})
set(_os_macros "_WIN32|_WIN64|__MINGW32__|__MINGW64__|__linux__|__unix__|__APPLE__|_MSC_VER")

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_layers: pass -DSOURCE_DIR=<repository>")
endif()

# Sets <dir_var> and <level_var> to the layer `path` belongs to (the longest
# listed directory that holds it), or to "" when it belongs to none.
function(_level_of path dir_var level_var)
  set(_best_dir "")
  set(_best_level "")
  set(_best_len 0)
  foreach(entry ${_levels})
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 dir)
    list(GET pair 1 level)
    string(LENGTH "${dir}" len)
    if((path STREQUAL dir OR path MATCHES "^${dir}/") AND len GREATER _best_len)
      set(_best_dir "${dir}")
      set(_best_level "${level}")
      set(_best_len ${len})
    endif()
  endforeach()
  set(${dir_var} "${_best_dir}" PARENT_SCOPE)
  set(${level_var} "${_best_level}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE _sources RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/include/*.h" "${SOURCE_DIR}/lib/*.h" "${SOURCE_DIR}/lib/*.cc"
     "${SOURCE_DIR}/tools/*.h" "${SOURCE_DIR}/tools/*.cc")

set(_faults "")
set(_edges "")
foreach(src ${_sources})
  if(src MATCHES "_test\\.cc$" OR src MATCHES "_test_[a-z_]*\\.h$" OR src MATCHES "/testdata/")
    continue()
  endif()
  get_filename_component(_dir "${src}" DIRECTORY)
  _level_of("${_dir}" _own_dir _own_level)
  if(_own_dir STREQUAL "")
    list(APPEND _faults "${src}: its directory has no level in cmake/check_layers.cmake")
    continue()
  endif()
  set(_backend FALSE)
  if(src MATCHES "^lib/platform/(posix|win32)/")
    set(_backend TRUE)
  endif()

  file(STRINGS "${SOURCE_DIR}/${src}" _lines)
  set(_n 0)
  foreach(line IN LISTS _lines)
    math(EXPR _n "${_n} + 1")
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(inc "${CMAKE_MATCH_1}")
      if(inc IN_LIST _anywhere)
        continue()
      endif()
      get_filename_component(_inc_dir "${inc}" DIRECTORY)
      if(_inc_dir STREQUAL "")
        continue()  # a header beside the source
      endif()
      _level_of("${_inc_dir}" _other_dir _other_level)
      if(_other_dir STREQUAL "")
        list(APPEND _faults "${src}:${_n}: includes ${inc}, which belongs to no layer")
        continue()
      endif()
      if(_other_dir STREQUAL _own_dir)
        continue()
      endif()
      list(APPEND _edges "${_own_dir} -> ${_other_dir}")
      if(NOT _other_level LESS _own_level)
        list(APPEND _faults
             "${src}:${_n}: ${_own_dir} (level ${_own_level}) includes ${inc} of ${_other_dir} (level ${_other_level})")
      endif()
    elseif(NOT _backend AND line MATCHES "^[ \t]*#[ \t]*include[ \t]*<(${_os_headers})")
      list(APPEND _faults "${src}:${_n}: OS header outside the platform backends: ${line}")
    elseif(NOT _backend AND line MATCHES "^[ \t]*#[ \t]*(if|ifdef|ifndef|elif).*(${_os_macros})")
      list(APPEND _faults "${src}:${_n}: OS macro outside the platform backends: ${line}")
    endif()
  endforeach()
endforeach()

list(REMOVE_DUPLICATES _edges)
list(SORT _edges)
foreach(edge ${_edges})
  message(STATUS "${edge}")
endforeach()
if(_faults)
  list(JOIN _faults "\n  " _text)
  message(FATAL_ERROR "layering broken:\n  ${_text}")
endif()
