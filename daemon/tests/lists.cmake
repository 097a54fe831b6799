# Command line, configuration, session and user lists, power actions.
add_executable(kelpdmd_lists_tests
  ${CMAKE_CURRENT_LIST_DIR}/args_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sessions_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/power_test.cpp)
target_link_libraries(kelpdmd_lists_tests PRIVATE kelpdmd_core kelpdm_test_support GTest::gtest_main GTest::gmock)
target_compile_definitions(kelpdmd_lists_tests PRIVATE KELPDM_DATA_DIR="${PROJECT_SOURCE_DIR}/data")
gtest_discover_tests(kelpdmd_lists_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
