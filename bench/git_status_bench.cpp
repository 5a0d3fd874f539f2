// The repository overview against the git status run it makes, on a repository of 100,000
// tracked files with 1,000 of them changed. The repository is generated here, once per
// run, in a temporary folder (git fast-import, then a checkout).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/generated_repository.hpp"
#include "platform/child_process.hpp"
#include "zulk_git/suite/overview.hpp"
#include "zulk_git/suite/runner.hpp"

namespace {

namespace fs = std::filesystem;
using namespace halcyra;


void BM_GitStatusAlone(benchmark::State& state) {
  const fs::path& root = bench::generated_repository();
  for (auto _ : state) {
    auto output =
        zulk_git::run_git_command(root, {"-c", "core.quotepath=false", "status", "--porcelain=v1",
                                         "-z", "--branch", "--untracked-files=all"});
    benchmark::DoNotOptimize(output);
  }
}

void BM_RepoOverview(benchmark::State& state) {
  const fs::path& root = bench::generated_repository();
  std::size_t entries = 0;
  for (auto _ : state) {
    auto overview = zulk_git::repo_overview(root.string());
    entries = overview.status.unstaged.size();
    benchmark::DoNotOptimize(overview);
  }
  state.counters["unstaged"] = static_cast<double>(entries);
}

BENCHMARK(BM_GitStatusAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_RepoOverview)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
