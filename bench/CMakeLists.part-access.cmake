# The access check per call and serving a 1 MiB Brotli-stored front-end file.
pkg_check_modules(ACCESS_BENCH_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc)
add_executable(access_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/access_bench.cpp)
target_link_libraries(access_bench PRIVATE benchmark::benchmark halcyra_ipc
  PkgConfig::ACCESS_BENCH_BROTLI PkgConfig::HTTPLIB)
add_dependencies(benchmarks access_bench)
