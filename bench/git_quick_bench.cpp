// The quick status against the git status run it makes, on a repository of 100,000 tracked
// files with 1,000 of them changed, and a warm status answered from the 250 ms cache. The
// repository is generated here, once per run, in a temporary folder (git fast-import, then
// a checkout), and removed when the program ends.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/generated_repository.hpp"
#include "platform/child_process.hpp"
#include "zulk_git/internal/status_cache.hpp"
#include "zulk_git/ops/status.hpp"
#include "zulk_git/suite/runner.hpp"

namespace {

namespace fs = std::filesystem;
using namespace halcyra;


void BM_GitStatusPorcelainZAlone(benchmark::State& state) {
  const fs::path& root = bench::generated_repository();
  for (auto _ : state) {
    auto output = zulk_git::run_git_command(
        root, {"status", "--porcelain", "-z", "--untracked-files=all"});
    benchmark::DoNotOptimize(output);
  }
}

// What zulkGitStatus does on a miss: the repository checks, the status run, the parse, the
// cache store and the JSON reply.
void BM_QuickStatusCold(benchmark::State& state) {
  const std::string root = bench::generated_repository().string();
  std::size_t changes = 0;
  for (auto _ : state) {
    auto result = zulk_git::quick::collect_status(root, zulk_git::quick::now_ms());
    changes = result.changes.size();
    std::string reply = json::dump(json::encode(result));
    benchmark::DoNotOptimize(reply);
  }
  state.counters["changes"] = static_cast<double>(changes);
  zulk_git::status_cache_remove(root);
}

// What zulkGitStatus does on a hit: the cache lookup and copy, and the JSON reply.
void BM_QuickStatusWarm(benchmark::State& state) {
  const std::string root = bench::generated_repository().string();
  // Stamped ahead of the clock so that the entry stays fresh for the whole measurement.
  auto fresh = zulk_git::quick::collect_status(root, zulk_git::quick::now_ms() + 3'600'000);
  std::size_t changes = 0;
  for (auto _ : state) {
    auto hit = zulk_git::quick::cached_status(root, zulk_git::quick::now_ms());
    if (!hit) {
      state.SkipWithError("cache miss");
      break;
    }
    changes = hit->changes.size();
    std::string reply = json::dump(json::encode(*hit));
    benchmark::DoNotOptimize(reply);
  }
  state.counters["changes"] = static_cast<double>(changes);
  zulk_git::status_cache_remove(root);
}

// The parts of a hit: the cache lookup and copy alone, and with the JSON value built.
void BM_QuickStatusWarmParts(benchmark::State& state) {
  const std::string root = bench::generated_repository().string();
  auto fresh = zulk_git::quick::collect_status(root, zulk_git::quick::now_ms() + 3'600'000);
  for (auto _ : state) {
    auto hit = zulk_git::quick::cached_status(root, zulk_git::quick::now_ms());
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(hit);
    } else {
      json::Json value = json::encode(*hit);
      benchmark::DoNotOptimize(value);
    }
  }
  zulk_git::status_cache_remove(root);
}

BENCHMARK(BM_GitStatusPorcelainZAlone)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_QuickStatusCold)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_QuickStatusWarm)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_QuickStatusWarmParts)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
