# Hostile playlist states and configurations of the wallpaper tool through their readers.
add_executable(fuzz_kelpbg ${CMAKE_CURRENT_LIST_DIR}/fuzz_kelpbg.cpp)
target_link_libraries(fuzz_kelpbg PRIVATE greeter_core)
target_link_options(fuzz_kelpbg PRIVATE -fsanitize=fuzzer)
