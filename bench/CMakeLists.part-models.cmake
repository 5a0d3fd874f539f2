# The AI model catalogue: a synchronisation of 1,000 models from a local model service,
# fetch, merge and final list end to end.
add_executable(models_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/models_bench.cpp)
target_link_libraries(models_bench PRIVATE benchmark::benchmark halcyra_models halcyra_fake_services)
add_dependencies(benchmarks models_bench)
