# Child processes, X authority files, the greeter process: real programs, no display needed.
add_executable(kelpdmd_process_tests
  ${CMAKE_CURRENT_LIST_DIR}/child_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xauth_test.cpp)
target_link_libraries(kelpdmd_process_tests PRIVATE kelpdmd_core kelpdm_test_support GTest::gtest_main GTest::gmock)
gtest_discover_tests(kelpdmd_process_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
