# The socket server, the request handling and the readiness notifier.
add_executable(kelpdmd_serve_tests
  ${CMAKE_CURRENT_LIST_DIR}/ipc_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conversation_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notify_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_mode_test.cpp)
target_link_libraries(kelpdmd_serve_tests PRIVATE kelpdmd_core kelpdm_test_support GTest::gtest_main GTest::gmock)
gtest_discover_tests(kelpdmd_serve_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
