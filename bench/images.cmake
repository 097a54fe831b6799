# The start-up picture work: the background from a 4K JPEG, resize and blur, avatar decode,
# crop and scale.
if(TARGET greeter_core)
  add_executable(image_bench ${CMAKE_CURRENT_LIST_DIR}/image_bench.cpp)
  target_link_libraries(image_bench PRIVATE greeter_core kelpdm_test_support benchmark::benchmark)
endif()
