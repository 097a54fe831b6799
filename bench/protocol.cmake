# The wire records: reading and writing a `users` answer of many users, in this process and as
# the first call of a fresh one.
add_executable(protocol_bench ${CMAKE_CURRENT_LIST_DIR}/protocol_bench.cpp)
target_link_libraries(protocol_bench PRIVATE kelpdm_ipc benchmark::benchmark)
