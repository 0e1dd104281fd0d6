# LUN creation: the candidate drive lists and sizing, and the creation worker.
list(APPEND MV_TREE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/subsystem_size.cpp
  ${CMAKE_CURRENT_LIST_DIR}/subsystem_create.cpp
)

# Scenario tests through the built module over the simulated array (tree_fixture.h).
list(APPEND MV_TREE_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/tests/test_size.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/test_create.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/test_size_inprocess.cpp
)

# The tests read the library's call journal (JSON lines).
function(mv_create_tests_setup)
  if(TARGET provider_tree_tests)
    target_link_libraries(provider_tree_tests PRIVATE nlohmann_json::nlohmann_json)
  endif()
endfunction()
cmake_language(DEFER CALL mv_create_tests_setup)
