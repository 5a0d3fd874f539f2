# The disk cleanup's directory walk against gdu and du on one generated tree, side by side.
add_executable(cleanup_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/cleanup_bench.cpp)
target_link_libraries(cleanup_bench PRIVATE benchmark::benchmark halcyra_cleanup)
add_dependencies(benchmarks cleanup_bench)
