# The login form, the power buttons with their icons and the tooltip, edited, hit-tested and
# drawn on offscreen surfaces.
add_executable(greeter_form_tests
  ${CMAKE_CURRENT_LIST_DIR}/login_form_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/power_buttons_test.cpp)
target_link_libraries(greeter_form_tests PRIVATE greeter_core GTest::gtest_main)
gtest_discover_tests(greeter_form_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
