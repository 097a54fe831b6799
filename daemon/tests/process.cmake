# Child processes, X authority files and the greeter process, on real programs; the X server
# against stand-in servers (Xvfb behind a script, scripts that die or stay silent).
add_executable(kelpdmd_process_tests
  ${CMAKE_CURRENT_LIST_DIR}/child_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xauth_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/greeter_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_test.cpp)
target_link_libraries(kelpdmd_process_tests PRIVATE kelpdmd_core kelpdm_test_support GTest::gtest_main GTest::gmock)
gtest_discover_tests(kelpdmd_process_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)

# The real Xorg with the dummy driver on a free virtual terminal: these switch the console, so
# never two at once; skipped where the machine has no virtual terminals.
add_executable(kelpdmd_xorg_tests ${CMAKE_CURRENT_LIST_DIR}/xorg_test.cpp)
target_link_libraries(kelpdmd_xorg_tests PRIVATE kelpdmd_core kelpdm_test_support GTest::gtest_main GTest::gmock)
target_compile_definitions(kelpdmd_xorg_tests PRIVATE
  KELPDM_XORG_DUMMY_CONFIG="${PROJECT_SOURCE_DIR}/tests/data/xorg-dummy.conf")
gtest_discover_tests(kelpdmd_xorg_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
  PROPERTIES RESOURCE_LOCK console TIMEOUT 120)
