# Extending a LUN by migrating its disk array.
list(APPEND MV_TREE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/lun_extend.cpp
)

# Scenario tests through the built module (tree_fixture.h), on the simulated array's clock.
list(APPEND MV_TREE_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/tests/test_extend.cpp
)

# A build with tests lets MV_EXTEND_POLL_MS shorten the two seconds between progress reads, so
# that the tests follow a migration by advancing the array's clock instead of waiting.
if(MV_TEST_HOOKS)
  set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/lun_extend.cpp APPEND PROPERTY COMPILE_DEFINITIONS
               MV_EXTEND_POLL_FROM_ENV)
endif()

function(mv_extend_tests_setup)
  if(TARGET provider_tree_tests)
    # The tests hold the array database's write lock to catch the worker inside a library call.
    find_package(SQLite3 REQUIRED)
    target_link_libraries(provider_tree_tests PRIVATE SQLite::SQLite3 nlohmann_json::nlohmann_json)
  endif()
  # The request block and the layout rules on plain records, in this process.
  if(MV_BUILD_TESTS AND TARGET mvhwprv_obj)
    add_executable(provider_extend_rule_tests ${CMAKE_CURRENT_LIST_DIR}/tests/test_extend_rules.cpp)
    target_link_libraries(provider_extend_rule_tests PRIVATE mvhwprv_obj ${MV_ARRAY_LIBS} GTest::gtest_main
                                                            Threads::Threads)
    gtest_discover_tests(provider_extend_rule_tests DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()
cmake_language(DEFER CALL mv_extend_tests_setup)
