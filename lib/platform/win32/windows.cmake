# The parts of the build that only the Windows launcher has: the system
# libraries of the backend, the GUI subsystem, and the resources of
# updater.exe (icon 132, the string tables, the manifest).
target_link_libraries(norvane_platform PUBLIC wsock32 wininet)
# std::filesystem::copy_file of this libstdc++ fails on Windows; every program
# that links the platform layer gets win32/file_copy.cc in its place.
# So does std::tmpfile (win32/temp_file.cc).
target_link_options(norvane_platform INTERFACE
  "-Wl,--wrap=_ZNSt10filesystem9copy_fileERKNS_7__cxx114pathES3_NS_12copy_optionsERSt10error_code"
  "-Wl,--wrap=tmpfile")

enable_language(RC)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_res_inputs
    ${PROJECT_SOURCE_DIR}/tools/updater/resources/string_tables.inc
    ${PROJECT_SOURCE_DIR}/tools/updater/resources/program_icon.h
    ${CMAKE_CURRENT_LIST_DIR}/updater.manifest)
set(_res_dir ${PROJECT_BINARY_DIR}/windows_resources)
# Written while configuring; a change of an input configures again.
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${_res_inputs} ${PROJECT_SOURCE_DIR}/scripts/windows/make_resources.py)
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/windows/make_resources.py
          ${_res_inputs} ${_res_dir}
  RESULT_VARIABLE _res_result)
if(NOT _res_result EQUAL 0)
  message(FATAL_ERROR "could not write the Windows resource script")
endif()

if(TARGET updater)
  target_sources(updater PRIVATE ${_res_dir}/updater.rc)
  # A GUI program: no console window of its own.
  set_target_properties(updater PROPERTIES WIN32_EXECUTABLE ON)
endif()

# updater.dll: the exported version check. An executable cannot be loaded as
# a library reliably (it may be mapped without relocations, imports or static
# initialisers), so Windows gets the library form that Linux has too.
if(TARGET updater_check)
  set_target_properties(updater_check PROPERTIES PREFIX "" OUTPUT_NAME updater
                        RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endif()
