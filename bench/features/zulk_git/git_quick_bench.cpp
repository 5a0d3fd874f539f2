// The quick status against the git status run it makes, on a repository of 100,000 tracked
// files with 1,000 of them changed, and a warm status answered from the 250 ms cache. The
// repository is generated here, once per run, in a temporary folder (git fast-import, then
// a checkout), and removed when the program ends.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/generated_repository.hpp"
#include "bench/support/interleaved_main.hpp"
#include "util/time.hpp"
#include "features/zulk_git/internal/status_cache.hpp"
#include "features/zulk_git/ops/status.hpp"

namespace {

using namespace halcyra;
using zulk_git::internal::StatusCache;

void BM_GitStatusPorcelainZAlone(benchmark::State& state) {
  bench::time_git_run(state, {"status", "--porcelain", "-z", "--untracked-files=all"});
}

// What zulkGitStatus does on a miss: the repository checks, the status run, the parse, the
// cache store and the JSON reply.
void BM_QuickStatusCold(benchmark::State& state) {
  const std::string root = bench::generated_repository().string();
  StatusCache cache;
  std::size_t changes = 0;
  for (auto _ : state) {
    auto result = zulk_git::ops::collect_status(cache, root, util::unix_millis());
    changes = result.changes.size();
    std::string reply = json::dump(json::encode(result));
    benchmark::DoNotOptimize(reply);
  }
  state.counters["changes"] = static_cast<double>(changes);
}

// What zulkGitStatus does on a hit: the cache lookup and copy, and the JSON reply.
void BM_QuickStatusWarm(benchmark::State& state) {
  const std::string root = bench::generated_repository().string();
  StatusCache cache;
  // Stamped ahead of the clock so that the entry stays fresh for the whole measurement.
  auto fresh = zulk_git::ops::collect_status(cache, root, util::unix_millis() + 3'600'000);
  std::size_t changes = 0;
  for (auto _ : state) {
    auto hit = zulk_git::ops::cached_status(cache, root, util::unix_millis());
    if (!hit) {
      state.SkipWithError("cache miss");
      break;
    }
    changes = hit->changes.size();
    std::string reply = json::dump(json::encode(*hit));
    benchmark::DoNotOptimize(reply);
  }
  state.counters["changes"] = static_cast<double>(changes);
}

// The parts of a hit: the cache lookup and copy alone, and with the JSON value built.
void BM_QuickStatusWarmParts(benchmark::State& state) {
  const std::string root = bench::generated_repository().string();
  StatusCache cache;
  auto fresh = zulk_git::ops::collect_status(cache, root, util::unix_millis() + 3'600'000);
  for (auto _ : state) {
    auto hit = zulk_git::ops::cached_status(cache, root, util::unix_millis());
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(hit);
    } else {
      json::Json value = json::encode(*hit);
      benchmark::DoNotOptimize(value);
    }
  }
}

// Both wait on git: wall time, not this process's CPU time.
BENCHMARK(BM_GitStatusPorcelainZAlone)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_QuickStatusCold)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_QuickStatusWarm)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_QuickStatusWarmParts)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  halcyra::bench::generated_repository();  // made once, before any timing
  return halcyra::bench::run_interleaved(argc, argv);
}
