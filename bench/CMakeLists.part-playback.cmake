# The remote-desktop playback fill (the audio thread's callback) and the player's append.
add_executable(playback_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/playback_bench.cpp)
target_link_libraries(playback_bench PRIVATE benchmark::benchmark halcyra_remote_desktop_playback)
add_dependencies(benchmarks playback_bench)
