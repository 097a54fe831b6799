# The user row and the session selector, hit-tested and drawn on offscreen surfaces.
add_executable(greeter_lists_test
  ${CMAKE_CURRENT_LIST_DIR}/user_list_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_selector_test.cpp)
target_link_libraries(greeter_lists_test PRIVATE greeter_core kelpdm_test_support GTest::gtest_main)
gtest_discover_tests(greeter_lists_test DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
