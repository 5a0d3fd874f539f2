# The first history page against the git log it runs, on a generated 100,000-commit repository.
add_executable(git_history_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/git_history_bench.cpp)
target_link_libraries(git_history_bench PRIVATE benchmark::benchmark halcyra_zulk_git)
add_dependencies(benchmarks git_history_bench)
