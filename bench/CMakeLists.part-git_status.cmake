# Repository overview against the git status it runs, on a generated 100,000-file repository.
add_executable(git_status_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/git_status_bench.cpp)
target_link_libraries(git_status_bench PRIVATE benchmark::benchmark halcyra_zulk_git)
add_dependencies(benchmarks git_status_bench)
target_include_directories(git_status_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
