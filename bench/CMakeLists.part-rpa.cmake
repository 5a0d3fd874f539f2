# The RPA run history over 2000 run logs: first listing, repeated listing, whole-log reading.
add_executable(rpa_history_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/rpa_history_bench.cpp)
target_link_libraries(rpa_history_bench PRIVATE benchmark::benchmark halcyra_rpa)
add_dependencies(benchmarks rpa_history_bench)
# The runner over 100000 trivial nodes with the run log on.
add_executable(rpa_runner_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/rpa_runner_bench.cpp)
target_link_libraries(rpa_runner_bench PRIVATE benchmark::benchmark halcyra_rpa)
add_dependencies(benchmarks rpa_runner_bench)
