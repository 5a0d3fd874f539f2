# The file finder and content search against ripgrep (and fzf) run by hand, side by side.
add_executable(search_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/search_bench.cpp)
target_link_libraries(search_bench PRIVATE benchmark::benchmark halcyra_search)
target_compile_definitions(search_bench PRIVATE BENCH_RESOURCE_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(benchmarks search_bench)
target_include_directories(search_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
