# LAN transfer: 1 GB from our sender to our receiver over loopback, beside curl uploading the
# same file to nginx (see README.md, "LAN transfer").
add_executable(lan_transfer_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/lan_transfer_bench.cpp)
target_link_libraries(lan_transfer_bench PRIVATE benchmark::benchmark halcyra_lan_transfer)
add_dependencies(benchmarks lan_transfer_bench)
