# Preparing an agent turn: 200 history messages, 20 files hydrated from the history.
add_executable(orchestration_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/orchestration_bench.cpp)
target_link_libraries(orchestration_bench PRIVATE benchmark::benchmark halcyra_orchestration_commands)
add_dependencies(benchmarks orchestration_bench)
