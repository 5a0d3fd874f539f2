# The network module: WebSocket frames to the event bus, HTTP requests with 16 in flight
# beside the curl program.
add_executable(net_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/net_bench.cpp)
target_link_libraries(net_bench PRIVATE benchmark::benchmark halcyra_net halcyra_net_test_servers)
add_dependencies(benchmarks net_bench)
