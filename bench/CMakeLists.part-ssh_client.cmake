# The SSH host book: a stored password read back (cached after the first read) and a host
# tree of 500 hosts listed.
add_executable(ssh_client_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/ssh_client_bench.cpp)
target_link_libraries(ssh_client_bench PRIVATE benchmark::benchmark halcyra_ssh_client
  halcyra_testing_files)
target_include_directories(ssh_client_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
add_dependencies(benchmarks ssh_client_bench)
