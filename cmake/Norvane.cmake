# Common compile settings and the helpers every directory uses.

add_compile_options(-fno-omit-frame-pointer)
if(CMAKE_SIZEOF_VOID_P EQUAL 8 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-mno-omit-leaf-frame-pointer)
endif()
add_compile_options(-Wall -Wextra)
if(NORVANE_PLATFORM STREQUAL "win32")
  # MinGW checks printf formats against the old system library, which lacks
  # %zu and %lld; the build uses MinGW's own C99 printf instead
  # (__USE_MINGW_ANSI_STDIO, toolchain file) and the Linux build checks the
  # same formats.
  add_compile_options(-Wno-format)
endif()
if(NORVANE_WERROR)
  add_compile_options(-Werror)
endif()

set(_san "")
if(NORVANE_ASAN)
  list(APPEND _san address)
endif()
if(NORVANE_UBSAN)
  list(APPEND _san undefined)
endif()
if(NORVANE_TSAN)
  if(NORVANE_ASAN)
    message(FATAL_ERROR "NORVANE_TSAN cannot be combined with NORVANE_ASAN")
  endif()
  list(APPEND _san thread)
endif()
if(_san)
  list(JOIN _san "," _san_list)
  add_compile_options(-fsanitize=${_san_list} -fno-sanitize-recover=all)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis gives false "may be used uninitialized" warnings in
    # instrumented standard headers (std::regex, std::function).
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=${_san_list})
endif()

# The repository root is the include root: #include "lib/core/string.h".
include_directories(${PROJECT_SOURCE_DIR})

# norvane_static_cxx_runtime(<target>): links the C++ runtime into the program
# statically (GCC on POSIX), so that its start resolves no libstdc++ symbols.
# Not under the sanitizers, whose runtimes replace the allocation functions
# that a static copy would bring.
function(norvane_static_cxx_runtime target)
  if(NORVANE_PLATFORM STREQUAL "posix" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
     AND NOT (NORVANE_ASAN OR NORVANE_UBSAN OR NORVANE_TSAN))
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# norvane_portable_test(<file> <result-var>): false on Windows for a test
# written against POSIX headers or calls; such a test states POSIX behaviour, and the
# Windows backend has its own tests. The files left out are listed.
function(norvane_portable_test file result)
  set(${result} TRUE PARENT_SCOPE)
  if(NORVANE_PLATFORM STREQUAL "win32")
    file(STRINGS ${file} _posix REGEX
         "^#include <(unistd|spawn|poll|pty|dlfcn|fcntl|termios|pthread|netdb|ucontext|sys/|netinet/|arpa/)|[ :](setenv|unsetenv)\\(")
    if(_posix)
      message(STATUS "POSIX-only test left out: ${file}")
      set(${result} FALSE PARENT_SCOPE)
    endif()
  endif()
endfunction()

# CTest labels. `quick` marks the tests of the edit-build-test loop
# (ctest -L quick): unit tests that need nothing beyond the build, no root, no
# servers, no display, no Wine, and finish in seconds. Everything else carries
# the label of what it needs: `long` (slow fault tests: memory limits and the
# like), `servers` (nginx and tinyproxy on loopback), `display` (Xvfb), `e2e`
# (whole scenarios in namespaces of their own), `wine`.

# norvane_quick_label(<var>): the label of quick tests in this build; in the
# Windows build every test runs under Wine, so none is quick there.
function(norvane_quick_label var)
  if(NORVANE_PLATFORM STREQUAL "win32")
    set(${var} wine PARENT_SCOPE)
  else()
    set(${var} quick PARENT_SCOPE)
  endif()
endfunction()

# norvane_gtest(<target> [LONG <gtest filter>] [PROPERTIES ...]): registers the
# tests of a GoogleTest executable, labelled quick; the tests that LONG matches
# (a gtest filter, e.g. "Suite.*:Other.Case") are labelled long instead.
function(norvane_gtest target)
  cmake_parse_arguments(G "" "LONG" "PROPERTIES" ${ARGN})
  norvane_quick_label(_quick)
  if(G_LONG)
    # Two discoveries of one executable with complementary filters: every
    # test is registered once, with one label.
    gtest_discover_tests(${target} ${G_UNPARSED_ARGUMENTS} TEST_FILTER "${G_LONG}"
      PROPERTIES LABELS long ${G_PROPERTIES})
    gtest_discover_tests(${target} ${G_UNPARSED_ARGUMENTS} TEST_FILTER "-${G_LONG}"
      PROPERTIES LABELS ${_quick} ${G_PROPERTIES})
  else()
    gtest_discover_tests(${target} ${G_UNPARSED_ARGUMENTS}
      PROPERTIES LABELS ${_quick} ${G_PROPERTIES})
  endif()
endfunction()

# norvane_module(<target> [DEPS ...] [EXCLUDE file ...] [TEST_DEPS ...]
#                [LONG_TESTS <gtest filter>])
#
# Builds a static library from the *.cc files of the current directory (not
# *_test.cc, *_fuzz.cc, main.cc or EXCLUDEd files) and, when the directory has
# *_test.cc files and BUILD_TESTING is on, one GoogleTest executable
# <target>_test registered in CTest (labelled quick, except the LONG_TESTS,
# labelled long).
function(norvane_module target)
  cmake_parse_arguments(M "" "LONG_TESTS" "DEPS;EXCLUDE;TEST_DEPS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  set(_src "")
  set(_tests "")
  foreach(f ${_all})
    get_filename_component(n ${f} NAME)
    if(n MATCHES "_test\\.cc$")
      norvane_portable_test(${f} _portable)
      if(_portable)
        list(APPEND _tests ${f})
      endif()
    elseif(n MATCHES "_fuzz\\.cc$" OR n STREQUAL "main.cc")
    elseif(n IN_LIST M_EXCLUDE)
    else()
      list(APPEND _src ${f})
    endif()
  endforeach()
  if(_src)
    add_library(${target} STATIC ${_src})
    target_link_libraries(${target} PUBLIC ${M_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
  # The test support of tests/support drives Linux servers and processes from
  # inside a test; the Windows build reaches them from outside (tests/windows).
  if(NOT BUILD_TESTING)
    set(_tests "")
  endif()
  if(_tests AND NORVANE_PLATFORM STREQUAL "win32" AND "norvane_test_support" IN_LIST M_TEST_DEPS)
    message(STATUS "Tests of ${target} need the POSIX test support; left out on Windows")
    set(_tests "")
  endif()
  if(_tests)
    add_executable(${target}_test ${_tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${M_TEST_DEPS} GTest::gtest
                          GTest::gmock GTest::gtest_main)
    set(_long "")
    if(M_LONG_TESTS)
      set(_long LONG "${M_LONG_TESTS}")
    endif()
    norvane_gtest(${target}_test ${_long}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "NORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      ENVIRONMENT_MODIFICATION "NORVANE_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
  endif()
endfunction()

# A fuzz target of a parser of outside input, in a directory of fuzz/ beside its
# corpus/. `<name>_replay` feeds the corpus to SOURCE and runs as the CTest test
# `<name>_replay`, linked with LIBS. With NORVANE_FUZZ under clang, `<name>_fuzz` is
# the libFuzzer binary: SOURCE plus the INSTRUMENT sources, compiled into it again
# so that libFuzzer sees their coverage, linked with FUZZ_LIBS (default LIBS).
function(norvane_fuzz_target name)
  cmake_parse_arguments(F "" "SOURCE" "LIBS;FUZZ_LIBS;INSTRUMENT" ${ARGN})
  if(NOT F_FUZZ_LIBS)
    set(F_FUZZ_LIBS ${F_LIBS})
  endif()
  add_executable(${name}_replay $<TARGET_OBJECTS:norvane_fuzz_replay> ${F_SOURCE})
  target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
  add_test(NAME ${name}_replay COMMAND ${name}_replay ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
  if(NORVANE_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name}_fuzz ${F_SOURCE} ${F_INSTRUMENT})
    target_compile_options(${name}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name}_fuzz PRIVATE ${F_FUZZ_LIBS})
  endif()
endfunction()

# norvane_add_subdirectories(<what> [SKIP <name> ...]): adds every subdirectory
# of the current one but the SKIPped ones. One without a CMakeLists.txt is a
# configure error ("... has no CMakeLists.txt: <what>") rather than tests or
# benchmarks that silently stop running. A directory `<name>` gets the CTest
# labels in the variable `_label_<name>`, if the caller set one.
function(norvane_add_subdirectories what)
  cmake_parse_arguments(S "" "" "SKIP" ${ARGN})
  file(GLOB _subdirs LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(d ${_subdirs})
    get_filename_component(_name ${d} NAME)
    if(NOT IS_DIRECTORY ${d} OR _name IN_LIST S_SKIP)
      continue()
    endif()
    if(NOT EXISTS ${d}/CMakeLists.txt)
      file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${d})
      message(FATAL_ERROR "${_rel} has no CMakeLists.txt: ${what}")
    endif()
    add_subdirectory(${d})
    if(DEFINED _label_${_name})
      set_property(DIRECTORY ${d} PROPERTY LABELS ${_label_${_name}})
    endif()
  endforeach()
endfunction()
