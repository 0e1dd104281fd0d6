# The changing operations of the tree: each concern lists its sources and tests in its own fragment.
foreach(fragment masking driveops create extend)
  include(${CMAKE_CURRENT_LIST_DIR}/${fragment}.cmake OPTIONAL)
endforeach()
