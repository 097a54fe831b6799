# The window and its uploads against a real Xvfb that each test process starts for itself.
add_executable(greeter_window_tests ${CMAKE_CURRENT_LIST_DIR}/window_test.cpp)
target_link_libraries(greeter_window_tests PRIVATE greeter_core kelpdm_test_support
                      GTest::gtest_main)
gtest_discover_tests(greeter_window_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)

# Monitor detection against Xorg with the dummy driver on a free virtual terminal: one process
# for all layouts, so the console is switched once; skipped without root or virtual terminals.
add_executable(greeter_randr_tests ${CMAKE_CURRENT_LIST_DIR}/randr_test.cpp)
target_link_libraries(greeter_randr_tests PRIVATE greeter_core kelpdm_test_support
                      GTest::gtest_main)
target_compile_definitions(greeter_randr_tests PRIVATE
  KELPDM_DUMMY_XORG_CONF="${CMAKE_CURRENT_LIST_DIR}/data/dummy-xorg.conf")
add_test(NAME greeter_randr_dummy_xorg COMMAND greeter_randr_tests)
set_tests_properties(greeter_randr_dummy_xorg PROPERTIES RESOURCE_LOCK console TIMEOUT 120
  SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
