// Throughput of the network module: events per second through one WebSocket stream from a
// local server to the event bus, and HTTP requests per second through the request executor
// with 16 in flight, beside the curl program doing the same requests in one process.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "json/record.hpp"
#include "net/http/registry.hpp"
#include "net/ws/manager.hpp"
#include "tests/net/support/http_test_server.hpp"
#include "tests/net/support/ws_test_server.hpp"

namespace {

using namespace halcyra;

// An app whose data folder is never written: the network clients only use its state and tasks.
std::filesystem::path bench_data_dir() {
  return std::filesystem::temp_directory_path() / "halcyra-net-bench";
}

void BM_WsFramesToEventBus(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  testing::WsTestServer server([frames](testing::WsSession& s) {
    s.read();
    for (int i = 0; i < frames; ++i)
      s.write_text(R"({"type":"delta","choices":[{"delta":{"content":"x"}}]})");
    s.write_text("[DONE]");
    s.read();
  });
  app::App app(bench_data_dir());
  auto& manager = net::ws::WsManager::of(app);
  std::mutex mutex;
  std::condition_variable closed;
  std::atomic<long> data_events{0};
  bool done = false;
  app.events().subscribe([&](const app::Event& e) {
    if (e.name.starts_with("ws:data:")) ++data_events;
    if (e.name.starts_with("ws:close:") || e.name.starts_with("ws:error:")) {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      closed.notify_all();
    }
  });
  net::ws::WsTimings timings;
  timings.done_delay = std::chrono::milliseconds(0);
  manager.set_timings(timings);
  int run = 0;
  for (auto _ : state) {
    done = false;
    json::Json params = {{"url", server.url()},   {"requestId", "bench" + std::to_string(run++)},
                         {"token", "t"},          {"modelType", "m"},
                         {"modelVersion", "v"},   {"contentType", "1"},
                         {"useToolCalls", false}, {"messages", json::Json::array()}};
    manager.start(json::decode<net::ws::WsStartParams>(params),
                  [&app](const std::string& name, const std::string& payload) {
                    app.emit(name, json::Json(payload));
                  });
    std::unique_lock<std::mutex> lock(mutex);
    closed.wait(lock, [&] { return done; });
  }
  while (manager.count() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  state.counters["events/s"] =
      benchmark::Counter(double(data_events.load()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WsFramesToEventBus)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

constexpr int kInFlight = 16;

void BM_HttpRequestsSixteenInFlight(benchmark::State& state) {
  testing::HttpTestServer server;
  const int per_worker = static_cast<int>(state.range(0)) / kInFlight;
  net::http::HttpRequestOptions options;
  options.url = server.url("/status/200");
  app::App app(bench_data_dir());
  long total = 0;
  for (auto _ : state) {
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int w = 0; w < kInFlight; ++w)
      workers.emplace_back([&] {
        for (int i = 0; i < per_worker; ++i)
          if (!net::http::send_request(app, options).success) ++failures;
      });
    for (auto& t : workers) t.join();
    if (failures) state.SkipWithError("requests failed");
    total += long(per_worker) * kInFlight;
  }
  state.counters["requests/s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HttpRequestsSixteenInFlight)
    ->Arg(3200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The same requests by the curl program in one process, 16 at a time, no connection reuse
// beyond what curl does by itself.
void BM_CurlProgramSixteenInFlight(benchmark::State& state) {
  testing::HttpTestServer server;
  const int count = static_cast<int>(state.range(0));
  const std::string config = "/tmp/halcyra_net_bench_curl.cfg";
  {
    std::ofstream out(config);
    for (int i = 0; i < count; ++i)
      out << "url = \"" << server.url("/status/200") << "\"\noutput = \"/dev/null\"\n";
  }
  const std::string command =
      "curl -s --no-progress-meter --parallel --parallel-max 16 -K " + config + " >/dev/null 2>&1";
  long total = 0;
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    total += count;
  }
  std::remove(config.c_str());
  state.counters["requests/s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CurlProgramSixteenInFlight)
    ->Arg(3200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
