// A workbook at the table limit (10000 rows × 200 text columns, about 50 MB) to a CSV file: a
// workflow start -> readExcel -> writeCsv -> end run to its end by the runner as a run command
// starts it (`rpa_execution_task`: its events, run log and variables included), in process and
// without the bridge, against Debian's xlsx2csv writing a CSV file of the same workbook,
// alternating round by round; the medians, their ratio and the run's peak memory growth (VmHWM
// after resetting it through /proc/self/clear_refs, over VmRSS before the run) are reported.
// The goals are judged through the served program by the comparison harness (workbook.py).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "app/app.hpp"
#include "bench/support/timing.hpp"
#include "features/rpa/execution_state.hpp"
#include "features/rpa/runner.hpp"
#include "features/tables/spreadsheet.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"

namespace {

using halcyra::bench::median;

namespace fs = std::filesystem;
using namespace halcyra::rpa;
using halcyra::json::Json;
using halcyra::rpa::testing::edge;
using halcyra::rpa::testing::node;

fs::path workbook_path() { return fs::temp_directory_path() / "halcyra-read-excel-bench.xlsx"; }

// Made once and kept between runs of the benchmark (random text does not compress).
void make_workbook() {
  if (fs::exists(workbook_path())) return;
  std::mt19937 random(7);
  const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<halcyra::tables::BookSheet> sheets(1);
  for (std::uint64_t r = 0; r < 10000; ++r)
    for (std::uint64_t c = 0; c < 200; ++c) {
      halcyra::tables::BookCell cell;
      cell.text.resize(24);
      for (char& ch : cell.text) ch = alphabet[random() % 62];
      sheets[0].rows[r][c] = std::move(cell);
    }
  halcyra::tables::save_workbook_xlsx(sheets, workbook_path().string());
}

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return 0;
}

void BM_ReadExcelAgainstXlsx2csv(benchmark::State& state) {
  make_workbook();
  fs::path dir = fs::temp_directory_path() / ("rpa-excel-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<double> ours, theirs;
  long peak_growth_kb = 0;
  {
    halcyra::app::App app(dir);
    RpaWorkflow workflow;
    workflow.id = "wf-bench002";
    workflow.name = "excel";
    workflow.updatedAt = "2026-01-01T00:00:00+00:00";
    workflow.nodes = {node("s", "start"),
                      node("r", "readExcel",
                           {{"path", workbook_path().string()}, {"hasHeader", false}, {"outputVariable", "out"}}),
                      node("w", "writeCsv", {{"path", (dir / "ours.csv").string()}, {"data", "${out}"}}),
                      node("e", "end")};
    workflow.edges = {edge("s", "r"), edge("r", "w"), edge("w", "e")};
    auto& runs = RpaRunState::of(app);
    int round = 0;
    for (auto _ : state) {
      std::ofstream("/proc/self/clear_refs") << "5";
      const long before = status_kb("VmRSS:");
      auto start = std::chrono::steady_clock::now();
      std::string execution_id = "bench-excel-" + std::to_string(round++);
      std::stop_token stop = runs.start_execution(execution_id, workflow.id);
      rpa_execution_task(app, execution_id, RpaRunRequest{workflow, std::nullopt, std::nullopt, false, true},
                         stop);
      ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      peak_growth_kb = std::max(peak_growth_kb, status_kb("VmHWM:") - before);
      if (runs.status().phase != "completed") state.SkipWithError(("run ended " + runs.status().message).c_str());
      halcyra::platform::ChildOptions peer;
      peer.argv = {"xlsx2csv", workbook_path().string(), (dir / "peer.csv").string()};
      start = std::chrono::steady_clock::now();
      auto result = halcyra::platform::run_child_to_end(peer, std::nullopt);
      theirs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (result.exit_code != 0) state.SkipWithError("xlsx2csv failed");
    }
  }
  const double file_mb = static_cast<double>(fs::file_size(workbook_path())) / (1 << 20);
  state.counters["file_MB"] = file_mb;
  state.counters["ours_median_s"] = median(ours);
  state.counters["xlsx2csv_median_s"] = median(theirs);
  state.counters["ratio"] = median(ours) / median(theirs);
  state.counters["ours_csv_MB"] = static_cast<double>(fs::file_size(dir / "ours.csv")) / (1 << 20);
  state.counters["xlsx2csv_csv_MB"] = static_cast<double>(fs::file_size(dir / "peer.csv")) / (1 << 20);
  std::printf("ratio run (readExcel, writeCsv) / xlsx2csv = %.2fx (medians of %zu alternating rounds)\n",
              median(ours) / median(theirs), ours.size());
  state.counters["peak_growth_MB"] = static_cast<double>(peak_growth_kb) / 1024;
  state.counters["peak_per_file_size"] = static_cast<double>(peak_growth_kb) / 1024 / file_mb;
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_ReadExcelAgainstXlsx2csv)->Unit(benchmark::kSecond)->Iterations(7)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
