# Hostile picture files through the decoders and the avatar scaling.
add_executable(fuzz_image ${CMAKE_CURRENT_LIST_DIR}/fuzz_image.cpp)
target_link_libraries(fuzz_image PRIVATE greeter_core)
target_link_options(fuzz_image PRIVATE -fsanitize=fuzzer)
