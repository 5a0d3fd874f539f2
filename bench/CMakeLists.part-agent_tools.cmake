# The agent's Grep against `rg --json` alone, and the Read tool's whole read of 50 MB.
add_executable(agent_tools_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/agent_tools_bench.cpp)
target_link_libraries(agent_tools_bench PRIVATE benchmark::benchmark halcyra_agent_tools)
target_compile_definitions(agent_tools_bench PRIVATE BENCH_RESOURCE_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(benchmarks agent_tools_bench)
