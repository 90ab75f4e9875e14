# The GUI backends (lib/platform/gui.h): their own target, so that only the
# programs that open windows link a toolkit.
file(GLOB _gui CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${NORVANE_PLATFORM}/gui_*.cc")
list(FILTER _gui EXCLUDE REGEX "_test\\.cc$")
if(_gui)
  add_library(norvane_gui STATIC ${_gui})
  target_link_libraries(norvane_gui PUBLIC norvane_platform)
  if(NORVANE_PLATFORM STREQUAL "posix")
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(NORVANE_GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
    target_link_libraries(norvane_gui PRIVATE PkgConfig::NORVANE_GTK3)
  endif()
endif()
