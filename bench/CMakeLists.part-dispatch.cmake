# In-process dispatch of one command through the invoke handler's wrapper path.
add_executable(dispatch_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/dispatch_bench.cpp)
target_link_libraries(dispatch_bench PRIVATE benchmark::benchmark halcyra_ipc)
add_dependencies(benchmarks dispatch_bench)
