# The subsystem tree: discovery, subsystems, controllers and their ports. The drive, LUN and
# plex objects join the same lists from objects.cmake.
list(APPEND MV_TREE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/discovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/subsystem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/subsystem_props.cpp
  ${CMAKE_CURRENT_LIST_DIR}/subsystem_pending.cpp
  ${CMAKE_CURRENT_LIST_DIR}/controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/controller_ports.cpp
)

# Tests of the tree run against the built module over the simulated array (tree_fixture.h).
list(APPEND MV_TREE_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/tests/tree_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/test_discovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/test_subsystem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/test_subsystem_concurrency.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/test_controller.cpp
)

include(${CMAKE_CURRENT_LIST_DIR}/objects.cmake OPTIONAL)

# The test target is made in tests/; what the fixture needs is added once it exists.
function(mv_tree_tests_setup)
  if(TARGET provider_tree_tests AND TARGET mvhwprv)
    target_link_libraries(provider_tree_tests PRIVATE comrt vds)
    # The maker's libraries stay loaded across the module's loads, as the service process keeps them.
    # (the test itself calls none of the decoding and logging functions, so they are kept by flag).
    target_link_libraries(provider_tree_tests PRIVATE -Wl,--no-as-needed)
    foreach(lib mvr7api mvdecode mverrlog)
      if(TARGET ${lib})
        target_link_libraries(provider_tree_tests PRIVATE ${lib})
      endif()
    endforeach()
    target_link_libraries(provider_tree_tests PRIVATE -Wl,--as-needed)
    target_compile_definitions(provider_tree_tests PRIVATE MV_PROVIDER_MODULE="$<TARGET_FILE:mvhwprv>")
    add_dependencies(provider_tree_tests mvhwprv)
  endif()
  # The objects on their own, in this process, for what the module cannot be made to do.
  if(MV_BUILD_TESTS AND TARGET mvhwprv_obj)
    add_executable(provider_tree_unit_tests ${CMAKE_CURRENT_LIST_DIR}/tests/test_subsystem_object.cpp)
    target_link_libraries(provider_tree_unit_tests PRIVATE mvhwprv_obj ${MV_ARRAY_LIBS} GTest::gtest_main
                                                         Threads::Threads)
    gtest_discover_tests(provider_tree_unit_tests DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()
cmake_language(DEFER CALL mv_tree_tests_setup)
