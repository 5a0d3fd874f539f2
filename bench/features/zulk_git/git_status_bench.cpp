// The repository overview against the git status run it makes, on a repository of 100,000
// tracked files with 1,000 of them changed. The repository is generated here, once per
// run, in a temporary folder (git fast-import, then a checkout).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/support/generated_repository.hpp"
#include "features/zulk_git/suite/overview.hpp"

namespace {

using namespace halcyra;

void BM_GitStatusAlone(benchmark::State& state) {
  bench::time_git_run(state, {"-c", "core.quotepath=false", "status", "--porcelain=v1", "-z",
                              "--branch", "--untracked-files=all"});
}

void BM_RepoOverview(benchmark::State& state) {
  const std::filesystem::path& root = bench::generated_repository();
  std::size_t entries = 0;
  for (auto _ : state) {
    auto overview = zulk_git::suite::repo_overview(root.string());
    entries = overview.status.unstaged.size();
    benchmark::DoNotOptimize(overview);
  }
  state.counters["unstaged"] = static_cast<double>(entries);
}

BENCHMARK(BM_GitStatusAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_RepoOverview)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
