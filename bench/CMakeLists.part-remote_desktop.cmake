# Remote-desktop frames: a screen picture message written as a frame and read back over a socket.
add_executable(remote_desktop_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/remote_desktop_bench.cpp)
target_link_libraries(remote_desktop_bench PRIVATE benchmark::benchmark halcyra_remote_desktop_protocol)
add_dependencies(benchmarks remote_desktop_bench)
