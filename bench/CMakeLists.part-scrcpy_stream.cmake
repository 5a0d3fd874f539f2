# Android streams: Annex-B normalisation and the video reader's throughput into the recorder
# (see README.md, "Android streams").
add_executable(scrcpy_stream_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/scrcpy_stream_bench.cpp)
target_link_libraries(scrcpy_stream_bench PRIVATE benchmark::benchmark halcyra_scrcpy_stream)
add_dependencies(benchmarks scrcpy_stream_bench)
