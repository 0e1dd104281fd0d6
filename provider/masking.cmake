# LUN masking: unmasking lists and the changes of the LUN-mapping-and-masking table.
list(APPEND MV_TREE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/masking_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/masking_lmm.cpp
)

# Through the built module over the simulated array, and the subsystem's side in this process.
list(APPEND MV_TREE_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/tests/test_masking.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/test_masking_lmm.cpp
)

# The tests read the library's call journal (JSON lines).
function(mv_masking_tests_setup)
  if(TARGET provider_tree_tests)
    target_link_libraries(provider_tree_tests PRIVATE nlohmann_json::nlohmann_json)
  endif()
endfunction()
cmake_language(DEFER CALL mv_masking_tests_setup)
