# Configuration, theme, keyboard map, fade and text context of the greeter.
add_executable(greeter_look_tests
  ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/theme_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keyboard_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transition_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_context_test.cpp)
target_link_libraries(greeter_look_tests PRIVATE greeter_core kelpdm_test_support GTest::gtest_main GTest::gmock)
target_compile_definitions(greeter_look_tests PRIVATE KELPDM_DATA_DIR="${PROJECT_SOURCE_DIR}/data")
gtest_discover_tests(greeter_look_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
