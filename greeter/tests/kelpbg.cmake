# Wallpaper resolution over fixture files: the tool's playlist state and configuration.
add_executable(greeter_kelpbg_tests ${CMAKE_CURRENT_LIST_DIR}/kelpbg_test.cpp)
target_link_libraries(greeter_kelpbg_tests PRIVATE greeter_core kelpdm_test_support GTest::gtest_main)
gtest_discover_tests(greeter_kelpbg_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
