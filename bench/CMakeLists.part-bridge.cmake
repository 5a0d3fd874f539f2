# One caller's round trip through the bridge, quiet and with 1,000 slow connections and 200
# event streams open; and the wall time of one `ferrowind invoke greet` beside `true`.
add_executable(bridge_latency_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/bridge_latency_bench.cpp)
target_link_libraries(bridge_latency_bench PRIVATE benchmark::benchmark halcyra_ipc)
add_dependencies(benchmarks bridge_latency_bench)

add_executable(startup_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/startup_bench.cpp)
target_link_libraries(startup_bench PRIVATE benchmark::benchmark)
target_compile_definitions(startup_bench PRIVATE FERROWIND_EXE="$<TARGET_FILE:ferrowind>")
add_dependencies(startup_bench ferrowind)
add_dependencies(benchmarks startup_bench)
