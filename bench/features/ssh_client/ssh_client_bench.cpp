// The SSH host book: reading a stored host for a connection (its password from the secret
// cache after the first read) and listing a tree of 500 hosts.
#include <benchmark/benchmark.h>

#include "features/ssh_client/store.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using halcyra::ssh_client::HostBook;
using halcyra::ssh_client::SaveHost;

SaveHost host(int i) {
  SaveHost h;
  h.name = "host-" + std::to_string(i);
  h.host = "10.0.0." + std::to_string(i % 250);
  h.port = 22;
  h.username = "deploy";
  h.auth_kind = "password";
  h.password = "password-" + std::to_string(i);
  return h;
}

void BM_GetHostForConnect(benchmark::State& state) {
  halcyra::testing::TempDir dir;
  HostBook book(dir.path());
  std::string id = book.save_host(host(1));
  for (auto _ : state) benchmark::DoNotOptimize(book.get_host(id));
}
BENCHMARK(BM_GetHostForConnect);

void BM_ListTree500(benchmark::State& state) {
  halcyra::testing::TempDir dir;
  HostBook book(dir.path());
  for (int i = 0; i < 500; ++i) book.save_host(host(i));
  for (auto _ : state) benchmark::DoNotOptimize(book.list_tree());
}
BENCHMARK(BM_ListTree500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
