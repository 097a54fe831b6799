# The window and its uploads against a real Xvfb that each test process starts for itself.
add_executable(greeter_window_tests ${CMAKE_CURRENT_LIST_DIR}/window_test.cpp)
target_link_libraries(greeter_window_tests PRIVATE greeter_core kelpdm_test_support
                      GTest::gtest_main)
gtest_discover_tests(greeter_window_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
