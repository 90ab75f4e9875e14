# What `cmake --install <build> [--prefix DIR]` puts where (GNUInstallDirs),
# and the archives `cmake --build <build> --target package` (cpack) makes of it:
#
#   bin/updater.exe, bin/norvane-sign      the launcher, the publisher's signing tool
#   lib/libupdater.so                      the exported check (Linux, soname libupdater.so.1)
#   bin/updater.dll, lib/libupdater.dll.a  the same on Windows, with its import library
#   include/norvane/check.h                its C interface
#   lib/cmake/Norvane/                     find_package(Norvane): the target Norvane::updater
#   lib/pkgconfig/norvane.pc               pkg-config norvane
#   share/doc/norvane/                     README.md and docs/
#
# Components: `launcher` (updater.exe), `tools` (norvane-sign), `library` (the
# shared library), `development` (header, import library, package files),
# `documentation`.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The version of the installed package and of the library's soname. The major
# number changes only when a function of include/norvane/check.h changes.
set(NORVANE_VERSION 1.0.0)
string(REGEX MATCH "^[0-9]+" NORVANE_SOVERSION "${NORVANE_VERSION}")
set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Norvane)

install(TARGETS updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT launcher)
if(TARGET norvane-sign)
  install(TARGETS norvane-sign RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

if(NOT NORVANE_PLATFORM STREQUAL "win32")
  set_target_properties(updater_check PROPERTIES VERSION ${NORVANE_VERSION}
                        SOVERSION ${NORVANE_SOVERSION})
endif()
install(TARGETS updater_check EXPORT NorvaneTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
          NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/norvane/check.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/norvane COMPONENT development)

install(EXPORT NorvaneTargets NAMESPACE Norvane:: DESTINATION ${_cmake_dir}
        COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/package/NorvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/NorvaneConfig.cmake INSTALL_DESTINATION ${_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/NorvaneConfigVersion.cmake
  VERSION ${NORVANE_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/NorvaneConfig.cmake
              ${PROJECT_BINARY_DIR}/package/NorvaneConfigVersion.cmake
        DESTINATION ${_cmake_dir} COMPONENT development)

# The .pc file names its directories relative to where it lies, so that a
# prefix chosen at install time (--prefix, DESTDIR, an unpacked archive) holds.
set(_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
function(_norvane_pc_path var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
if(IS_ABSOLUTE "${_pc_dir}")
  set(NORVANE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  set(NORVANE_PC_PREFIX "\${pcfiledir}")  # one ".." per directory of lib/pkgconfig
  string(REGEX MATCHALL "[^/]+" _parts "${_pc_dir}")
  foreach(_part ${_parts})
    string(APPEND NORVANE_PC_PREFIX "/..")
  endforeach()
endif()
_norvane_pc_path(NORVANE_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
_norvane_pc_path(NORVANE_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/package/norvane.pc.in ${PROJECT_BINARY_DIR}/package/norvane.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/norvane.pc DESTINATION ${_pc_dir}
        COMPONENT development)

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT documentation)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        COMPONENT documentation FILES_MATCHING PATTERN "*.md")

# cpack: a zip of the Windows build, a tarball of the Linux one, each with
# everything above under one top directory (norvane-<version>-<system>).
# Only as the top project: inside a game's build (add_subdirectory) the
# packages are the game's.
if(NOT CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
  return()
endif()
set(CPACK_PACKAGE_NAME norvane)
set(CPACK_PACKAGE_VENDOR "Norvane")
set(CPACK_PACKAGE_VERSION ${NORVANE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "The Norvane launcher, its signing tool and its version-check library")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
if(NORVANE_PLATFORM STREQUAL "win32")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x86)
else()
  set(CPACK_GENERATOR TGZ)
  set(CPACK_SYSTEM_NAME linux-${CMAKE_SYSTEM_PROCESSOR})
endif()
# The archives go to players and game builds: without debug information
# (a crash dump needs none; `cmake --install` keeps it).
set(CPACK_STRIP_FILES TRUE)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
include(CPack)
