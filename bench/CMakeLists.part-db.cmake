# The main database: fresh and existing start-up, round trips through the one lock.
add_executable(db_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/db_bench.cpp)
target_link_libraries(db_bench PRIVATE benchmark::benchmark halcyra_db)
add_dependencies(benchmarks db_bench)
