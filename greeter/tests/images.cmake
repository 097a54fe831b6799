# Decoding, resampling, blur, the background and avatars, on fixtures made at test time.
add_executable(greeter_image_tests
  ${CMAKE_CURRENT_LIST_DIR}/decode_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filter_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/background_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/avatar_test.cpp)
find_package(ZLIB REQUIRED)
target_link_libraries(greeter_image_tests PRIVATE greeter_core kelpdm_test_support ZLIB::ZLIB
                      GTest::gtest_main)
gtest_discover_tests(greeter_image_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
