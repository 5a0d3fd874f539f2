// The runner's own cost per node: a loop of 100000 iterations over one trivial node (an
// assertion that holds) with the run log on, so every node writes "nodeStarted" and
// "nodeSucceeded" (with the variables snapshot) to the log and the event bus.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

#include "app/app.hpp"
#include "features/rpa/execution_state.hpp"
#include "features/rpa/runner.hpp"
#include "features/rpa/workflow.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace halcyra::rpa;
using halcyra::json::Json;
using halcyra::rpa::testing::edge;
using halcyra::rpa::testing::node;

constexpr int kIterations = 100000;

void BM_LoopOfTrivialNodesWithRunLog(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("rpa-runner-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    halcyra::app::App app(dir);
    RpaWorkflow wf;
    wf.id = "wf-bench001";
    wf.nodes = {node("s", "start"),
                node("lp", "loop", {{"count", kIterations}, {"indexVariable", "i"}}),
                node("a", "assert", {{"left", 1}, {"operator", "equals"}, {"right", 1}}),
                node("e", "end")};
    wf.edges = {edge("s", "lp"), edge("lp", "a", "body"),
                edge("lp", "e", "done")};
    wf.variables = {{"customer", R"({"name":"Ada","city":"London"})"}, {"total", "42"}};
    fs::path log_path = rpa_data_dirs(app) / "logs" / "bench-run.jsonl";
    for (auto _ : state) {
      RunLogFile log(log_path);
      std::stop_source stop;
      RpaExecutionContext context{app, "bench-run", wf.id, stop.get_token(),
                                  rpa_initial_variables(wf.variables), std::nullopt};
      context.log = &log;
      benchmark::DoNotOptimize(rpa_run_execution({}, std::string("s"), context, wf));
      state.PauseTiming();
      fs::remove(log_path);
      state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kIterations);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_LoopOfTrivialNodesWithRunLog)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
