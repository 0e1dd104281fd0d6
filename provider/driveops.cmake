# Drive operations (hot spares, status, maintenance, associations, drive replacement) and LUN
# deletion. drive_ops.cpp itself is listed with the drive objects in objects.cmake.
list(APPEND MV_TREE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/drive_assoc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/subsystem_replace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lun_delete.cpp
)

# Scenario tests through the built module (tree_fixture.h).
list(APPEND MV_TREE_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/tests/test_driveops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/test_delete.cpp
)

# The tests read the library's call journal (JSON lines).
function(mv_driveops_tests_setup)
  if(TARGET provider_tree_tests)
    target_link_libraries(provider_tree_tests PRIVATE nlohmann_json::nlohmann_json)
  endif()
endfunction()
cmake_language(DEFER CALL mv_driveops_tests_setup)
