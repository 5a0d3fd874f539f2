// Listing the run history over many run logs: the first listing reads and checks every line of
// each log, later ones only look at each log's metadata.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

#include "app/app.hpp"
#include "features/rpa/execution_log.hpp"
#include "util/files.hpp"

namespace {

namespace fs = std::filesystem;
using halcyra::rpa::ExecutionHistoryIndex;

constexpr int kLogs = 2000;
constexpr int kEventsPerLog = 50;

// A data folder with kLogs run logs of kEventsPerLog events, each carrying a variables snapshot
// of about 1 KiB.
const fs::path& data_dir() {
  static const fs::path dir = [] {
    fs::path root = fs::temp_directory_path() / ("rpa-history-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "rpa" / "logs");
    std::string snapshot = R"({"items":{"type":"array","value":")" + std::string(1000, 'x') + R"("}})";
    for (int i = 0; i < kLogs; ++i) {
      std::string id = "run-" + std::to_string(i);
      std::string text;
      for (int e = 0; e < kEventsPerLog; ++e) {
        text += R"({"executionId":")" + id + R"(","workflowId":"wf-000001","kind":")" +
                (e + 1 == kEventsPerLog ? "finished" : "nodeFinished") +
                R"(","nodeId":null,"message":"m","screenshotPath":null,"phase":"running","timestamp":"2026-01-01T00:00:)" +
                std::to_string(e % 60) + R"(+00:00","variables":)" + snapshot + "}\n";
      }
      halcyra::util::write_file(root / "rpa" / "logs" / (id + ".jsonl"), text);
    }
    return root;
  }();
  static const struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup;
  return dir;
}

void BM_HistoryFirstListing(benchmark::State& state) {
  halcyra::app::App app(data_dir());
  for (auto _ : state) {
    ExecutionHistoryIndex index;
    benchmark::DoNotOptimize(index.list(app, std::nullopt));
  }
  state.SetItemsProcessed(state.iterations() * kLogs);
}
BENCHMARK(BM_HistoryFirstListing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HistoryRepeatedListing(benchmark::State& state) {
  halcyra::app::App app(data_dir());
  ExecutionHistoryIndex index;
  index.list(app, std::nullopt);
  for (auto _ : state) benchmark::DoNotOptimize(index.list(app, std::string("wf-000001")));
  state.SetItemsProcessed(state.iterations() * kLogs);
}
BENCHMARK(BM_HistoryRepeatedListing)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every event of every log read into records, for comparison.
void BM_HistoryReadingEveryLogWhole(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t events = 0;
    for (const auto& entry : fs::directory_iterator(data_dir() / "rpa" / "logs"))
      events += halcyra::rpa::rpa_read_execution_log(entry.path()).size();
    benchmark::DoNotOptimize(events);
  }
  state.SetItemsProcessed(state.iterations() * kLogs);
}
BENCHMARK(BM_HistoryReadingEveryLogWhole)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
