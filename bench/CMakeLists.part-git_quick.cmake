# Quick status against the git status it runs, and a warm status from the cache, on a
# generated 100,000-file repository.
add_executable(git_quick_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/git_quick_bench.cpp)
target_link_libraries(git_quick_bench PRIVATE benchmark::benchmark halcyra_zulk_git_ops)
add_dependencies(benchmarks git_quick_bench)
target_include_directories(git_quick_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
