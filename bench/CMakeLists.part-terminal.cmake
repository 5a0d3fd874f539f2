# Terminal output throughput: a 100 MB cat through a pseudo-terminal onto the event bus.
add_executable(terminal_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/terminal_bench.cpp)
target_link_libraries(terminal_bench PRIVATE benchmark::benchmark halcyra_zulk_terminal)
add_dependencies(benchmarks terminal_bench)
