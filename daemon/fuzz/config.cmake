# The TOML mapping alone: the rest of the daemon needs coroutine support that clang 14 lacks.
add_executable(fuzz_daemon_config ${CMAKE_CURRENT_LIST_DIR}/fuzz_daemon_config.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/src/config.cpp)
target_include_directories(fuzz_daemon_config PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(fuzz_daemon_config PRIVATE kelpdm_ipc tomlplusplus::tomlplusplus fmt::fmt)
target_link_options(fuzz_daemon_config PRIVATE -fsanitize=fuzzer)
