// The runner's own cost per node: a loop of 100000 iterations over one trivial node (an
// assertion that holds) with the run log on, so every node writes "nodeStarted" and
// "nodeSucceeded" (with the variables snapshot) to the log and the event bus; once with no one
// listening and once with a reader of the bridge's event stream attached over loopback, as a
// page watching the run keeps one open. Repetitions run interleaved; the ratio of the medians
// is printed at the end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <httplib.h>
#include <unistd.h>

#include "app/app.hpp"
#include "bench/support/interleaved_main.hpp"
#include "features/rpa/execution_state.hpp"
#include "features/rpa/runner.hpp"
#include "features/rpa/workflow.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"
#include "program/bridge.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace halcyra::rpa;
using halcyra::json::Json;
using halcyra::rpa::testing::edge;
using halcyra::rpa::testing::node;

constexpr int kIterations = 100000;

// Reads the bridge's event stream on a thread of its own and counts its bytes.
class StreamReader {
 public:
  StreamReader(int port, const std::string& token) : client_("127.0.0.1", port) {
    client_.set_read_timeout(60, 0);
    thread_ = std::thread([this, token] {
      client_.Get(
          "/events", httplib::Headers{{"Authorization", "Bearer " + token}},
          [this](const httplib::Response&) {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
            opened_.notify_all();
            return !stopping_.load();
          },
          [this](const char*, std::size_t size) {
            bytes_ += size;
            return !stopping_.load();
          });
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;  // or failed: nobody waits for ever
      opened_.notify_all();
    });
  }
  ~StreamReader() {
    stopping_ = true;
    client_.stop();
    thread_.join();
  }
  void wait_open() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
  }
  std::size_t bytes() const { return bytes_.load(); }

 private:
  httplib::Client client_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> bytes_{0};
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  std::thread thread_;
};

void run_loop(benchmark::State& state, bool with_stream) {
  fs::path dir = fs::temp_directory_path() / ("rpa-runner-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    halcyra::app::App app(dir);
    halcyra::ipc::CommandTable table;
    halcyra::ipc::Invoker invoker(app, table);
    std::unique_ptr<halcyra::program::Bridge> bridge;
    std::unique_ptr<StreamReader> reader;
    if (with_stream) {
      bridge = std::make_unique<halcyra::program::Bridge>(app, invoker, halcyra::program::BridgeOptions{});
      bridge->start();
      reader = std::make_unique<StreamReader>(bridge->port(), bridge->token());
      reader->wait_open();
    }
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
    if (reader) state.counters["stream_mb"] = static_cast<double>(reader->bytes()) / 1e6;
    reader.reset();
    if (bridge) bridge->stop();
    bridge.reset();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void BM_LoopOfTrivialNodesWithRunLog(benchmark::State& state) {
  run_loop(state, false);
}
void BM_LoopOfTrivialNodesWithEventStream(benchmark::State& state) {
  run_loop(state, true);
}
BENCHMARK(BM_LoopOfTrivialNodesWithRunLog)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoopOfTrivialNodesWithEventStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return halcyra::bench::run_interleaved(
      argc, argv, 5,
      {{"BM_LoopOfTrivialNodesWithEventStream", "BM_LoopOfTrivialNodesWithRunLog"}});
}
