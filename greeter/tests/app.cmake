# The program's pure parts: the primary monitor, the layout, the pointer shapes, the connect.
add_executable(greeter_app_tests ${CMAKE_CURRENT_LIST_DIR}/app_test.cpp)
target_link_libraries(greeter_app_tests PRIVATE greeter_core kelpdm_test_support GTest::gtest_main)
gtest_discover_tests(greeter_app_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
