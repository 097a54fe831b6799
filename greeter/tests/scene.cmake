# What the loop shows after each change, blink or fade frame, read back from a real Xvfb and
# compared with a full redraw of the same state.
add_executable(greeter_scene_tests ${CMAKE_CURRENT_LIST_DIR}/scene_test.cpp)
target_link_libraries(greeter_scene_tests PRIVATE greeter_core kelpdm_test_support
                      GTest::gtest_main)
gtest_discover_tests(greeter_scene_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
