# The database client: a 1,000,000 x 5 result through the query command's work from each
# server (needs scripts/test-services start); db_client_cli_bench.sh runs the servers' own
# clients on the same queries for the side-by-side figures.
add_executable(db_client_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/db_client_bench.cpp)
target_link_libraries(db_client_bench PRIVATE benchmark::benchmark halcyra_db_client)
target_compile_definitions(db_client_bench PRIVATE
  HALCYRA_TEST_SERVICES_ENV="${CMAKE_BINARY_DIR}/test-services.env")
add_dependencies(benchmarks db_client_bench)
