# One frame of all widgets, directly and through the fade.
if(TARGET greeter_core)
  add_executable(widgets_bench ${CMAKE_CURRENT_LIST_DIR}/widgets_bench.cpp)
  target_link_libraries(widgets_bench PRIVATE greeter_core benchmark::benchmark)
endif()
