# The host's screen copy + JPEG encoding on a 1920×1080 Xvfb screen.
add_executable(remote_desktop_capture_bench EXCLUDE_FROM_ALL
  ${CMAKE_CURRENT_LIST_DIR}/remote_desktop_capture_bench.cpp)
target_include_directories(remote_desktop_capture_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(remote_desktop_capture_bench PRIVATE benchmark::benchmark
  halcyra_remote_desktop_service)
add_dependencies(benchmarks remote_desktop_capture_bench)
