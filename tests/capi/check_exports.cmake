# Fails unless the version-check library exports exactly the C interface
# (undecorated) and the two C++ functions (decorated):
#   cmake -DLIBRARY=<libupdater.so> -DNM=<nm> -P check_exports.cmake
#   cmake -DLIBRARY=<updater.dll> -DOBJDUMP=<objdump> -P check_exports.cmake
cmake_minimum_required(VERSION 3.20)
set(_expected
  _Z12CheckVersionRNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPKc
  _Z18CancelCheckVersionv
  norvane_cancel_check
  norvane_check_version)

if(NM)
  # Defined dynamic symbols; the version script's node name is not a function.
  execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} RESULT_VARIABLE _rc
                  OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${_err}")
  endif()
  string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" _lines "${_out}")
  set(_names "")
  foreach(line ${_lines})
    string(REGEX REPLACE "^[0-9a-f]+ ([A-Za-z]) ([^@ ]+).*" "\\1;\\2" pair "${line}")
    list(GET pair 0 type)
    list(GET pair 1 name)
    if(NOT type STREQUAL "A")
      list(APPEND _names ${name})
    endif()
  endforeach()
elseif(OBJDUMP)
  # The name table of the export directory: "[   0] name" lines.
  execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} RESULT_VARIABLE _rc
                  OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} failed on ${LIBRARY}: ${_err}")
  endif()
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[ 0-9]+\\][^\n]*\n)*)"
         _table "${_out}")
  # Straight to a list: a list element with a square bracket would not split.
  string(REGEX REPLACE "[ \t]*\\[[ 0-9]+\\][ \t]+([^\n]*)\n" "\\1;" _names "${CMAKE_MATCH_1}")
  list(FILTER _names EXCLUDE REGEX "^$")
else()
  message(FATAL_ERROR "pass -DNM=<nm> or -DOBJDUMP=<objdump>")
endif()

list(SORT _names)
if(NOT _names STREQUAL _expected)
  list(JOIN _names "\n  " _got)
  list(JOIN _expected "\n  " _want)
  message(FATAL_ERROR "${LIBRARY} exports\n  ${_got}\nnot\n  ${_want}")
endif()
message(STATUS "${LIBRARY}: ${_names}")
