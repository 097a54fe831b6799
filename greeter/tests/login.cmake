# The login flow against a scripted daemon on a socketpair.
add_executable(greeter_login_tests ${CMAKE_CURRENT_LIST_DIR}/login_test.cpp)
target_link_libraries(greeter_login_tests PRIVATE greeter_core kelpdm_test_support GTest::gtest_main
                      GTest::gmock)
gtest_discover_tests(greeter_login_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
