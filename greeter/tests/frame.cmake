# Frame upload chunks, damage arithmetic, the frame surface and the choice of monitors, without
# an X server.
add_executable(greeter_frame_tests
  ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monitors_test.cpp)
target_link_libraries(greeter_frame_tests PRIVATE greeter_core GTest::gtest_main)
gtest_discover_tests(greeter_frame_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
