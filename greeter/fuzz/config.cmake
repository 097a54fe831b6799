# Hostile configuration text through the TOML mapping and the theme.
add_executable(fuzz_greeter_config ${CMAKE_CURRENT_LIST_DIR}/fuzz_greeter_config.cpp)
target_link_libraries(fuzz_greeter_config PRIVATE greeter_core)
target_link_options(fuzz_greeter_config PRIVATE -fsanitize=fuzzer)
