// tableFilter and tableGroup on a table at the row limit (10000 rows × 20 columns), from
// reading the variable through the placeholder to storing the result in the output variable.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

#include "app/app.hpp"
#include "features/rpa/runner.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace halcyra::rpa;
using halcyra::json::Json;
using halcyra::rpa::testing::node;

Json limit_table() {
  Json rows = Json::array();
  for (int r = 0; r < 10000; ++r) {
    Json row = Json::object();
    row["city"] = "city" + std::to_string(r % 50);
    row["amount"] = (r * 37) % 1000;
    for (int c = 2; c < 20; ++c) row["c" + std::to_string(c)] = "v" + std::to_string((r + c) % 97);
    rows.push_back(std::move(row));
  }
  return rows;
}

void run_node(benchmark::State& state, const RpaNode& table_node) {
  fs::path dir = fs::temp_directory_path() / ("rpa-table-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    halcyra::app::App app(dir);
    std::stop_source stop;
    RpaExecutionContext context{app, "bench-table", "wf-bench001", stop.get_token(), {},
                                std::nullopt};
    context.variables["t"] = limit_table();
    for (auto _ : state) benchmark::DoNotOptimize(rpa_execute_node(context, table_node));
    state.SetItemsProcessed(state.iterations() * 10000);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void BM_TableFilterAtTheRowLimit(benchmark::State& state) {
  run_node(state, node("f", "tableFilter",
                       {{"data", "${t}"}, {"column", "amount"}, {"operator", "gte"},
                        {"right", "500"}, {"outputVariable", "out"}}));
}
BENCHMARK(BM_TableFilterAtTheRowLimit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TableGroupAtTheRowLimit(benchmark::State& state) {
  run_node(state, node("g", "tableGroup",
                       {{"data", "${t}"}, {"keys", "city"}, {"column", "amount"},
                        {"operator", "average"}, {"outputVariable", "out"}}));
}
BENCHMARK(BM_TableGroupAtTheRowLimit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
