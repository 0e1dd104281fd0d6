# The provider's GoogleTest suites in the cross-build, to be run under the Windows runtime.
#
# GoogleTest comes from the sources Debian's googletest package ships, compiled for the target.
# A suite cannot be listed by running it at build time here, so each suite that a folder would
# hand to gtest_discover_tests is recorded instead; host/windows/run reads the list
# (bin/windows-suites.txt) and runs every suite in the runtime's prefix.
set(MV_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build for the target")
if(NOT EXISTS ${MV_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "MV_WINDOWS_SUITES needs GoogleTest's sources in ${MV_GOOGLETEST_SOURCE} (Debian: googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${MV_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(t gtest gtest_main gmock gmock_main)
  target_compile_options(${t} PRIVATE -w)
endforeach()

set_property(GLOBAL PROPERTY MV_WINDOWS_SUITE_LIST "")
function(gtest_discover_tests target)
  set_property(GLOBAL APPEND PROPERTY MV_WINDOWS_SUITE_LIST ${target})
  add_dependencies(mv_windows_suites ${target})
endfunction()
add_custom_target(mv_windows_suites ALL)

function(mv_write_windows_suite_list)
  get_property(suites GLOBAL PROPERTY MV_WINDOWS_SUITE_LIST)
  list(JOIN suites "\n" text)
  file(GENERATE OUTPUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/windows-suites.txt CONTENT "${text}\n")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL mv_write_windows_suite_list)
