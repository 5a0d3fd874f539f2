# Listing the member paths of a large canvas document, and cutting values out of it.
add_executable(canvas_json_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/canvas_json_bench.cpp)
target_link_libraries(canvas_json_bench PRIVATE benchmark::benchmark halcyra_canvas_project)
add_dependencies(benchmarks canvas_json_bench)
