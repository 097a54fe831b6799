# A whole frame and a caret blink, drawn and uploaded to a real Xvfb.
if(TARGET greeter_core)
  add_executable(frame_bench ${CMAKE_CURRENT_LIST_DIR}/frame_bench.cpp)
  target_link_libraries(frame_bench PRIVATE greeter_core kelpdm_test_support benchmark::benchmark)
endif()
