# Native windows under Xvfb: open to first page load, and a message-channel round trip.
add_executable(window_host_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/window_host_bench.cpp)
target_include_directories(window_host_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(window_host_bench PRIVATE benchmark::benchmark halcyra_platform_windows)
add_dependencies(benchmarks window_host_bench)

# A page-side invoke("greet") in a real window: message channel, dispatch, answer evaluated.
add_executable(window_invoke_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/window_invoke_bench.cpp)
target_include_directories(window_invoke_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(window_invoke_bench PRIVATE benchmark::benchmark halcyra_ipc halcyra_fake_services)
add_dependencies(benchmarks window_invoke_bench)
