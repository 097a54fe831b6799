# Round trips of the daemon's list requests with 1, 8 and 64 concurrent clients; bench/daemon_run
# adds the figures that need the built daemon as root (memory, concurrent password checks).
if(TARGET kelpdmd_core)
  add_executable(daemon_bench ${CMAKE_CURRENT_LIST_DIR}/daemon_bench.cpp)
  target_link_libraries(daemon_bench PRIVATE kelpdmd_core benchmark::benchmark)
endif()
