# Drives, LUNs and plexes of the subsystem tree.
list(APPEND MV_TREE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/drive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drive_extents.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drive_ops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lun.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lun_ident.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lun_mask.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lun_ops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lun_plex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plex.cpp
)

# Scenario tests: through the built module over the simulated array.
list(APPEND MV_TREE_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/tests/test_drive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/test_lun.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/test_plex.cpp
)

# Rule tests: the objects' own mappings, in-process against the module's compilation.
function(mv_object_rule_tests)
  if(MV_BUILD_TESTS AND TARGET mvhwprv_obj)
    add_executable(provider_object_rule_tests
      ${CMAKE_CURRENT_LIST_DIR}/tests/test_drive_rules.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/test_lun_rules.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/test_drive_array_rules.cpp)
    target_link_libraries(provider_object_rule_tests PRIVATE mvhwprv_obj ${MV_ARRAY_LIBS} GTest::gtest_main
                                                             Threads::Threads)
    gtest_discover_tests(provider_object_rule_tests DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()
cmake_language(DEFER CALL mv_object_rule_tests)
