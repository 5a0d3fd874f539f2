// A page-side `invoke("greet")` in a real window under Xvfb, the whole path: the page's
// ferrowind.invoke posts on the window's message channel, the desktop entry's window layer
// parses it and hands it to the invoke handler, greet runs as a turn of the event loop, and the
// answer is evaluated back in the page, which resolves the promise. The page times batches of
// sequential calls itself; each benchmark iteration is one call (a batch's mean), and the
// median and 90th percentile of the single calls are reported as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/windows.hpp"
#include "ipc/invoke.hpp"
#include "ipc/native_windows.hpp"
#include "ipc/register.hpp"
#include "support/fake_service.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace halcyra;

constexpr int kBatch = 20;

// Each batch reports its per-call times (ms) and the whole batch's, comma-separated.
constexpr const char* kPage = R"HTML(<!doctype html><html><head><script>
window.__batch = async (n) => {
  const times = [];
  const start = performance.now();
  for (let i = 0; i < n; i++) {
    const t = performance.now();
    await ferrowind.invoke('greet', { name: 'bench' });
    times.push(performance.now() - t);
  }
  times.push(performance.now() - start);
  fetch('/done', { method: 'POST', body: times.join(',') });
};
</script></head><body>bench</body></html>)HTML";

struct Fixture {
  testing::Xvfb xvfb;
  testing::FakeService frontend;
  std::filesystem::path dir;
  std::unique_ptr<app::App> app;
  std::unique_ptr<ipc::Invoker> invoker;
  std::unique_ptr<ipc::NativeWindows> windows;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> reports;
  std::string failure;

  Fixture() {
    if (!xvfb.running()) {
      failure = "Xvfb could not start";
      return;
    }
    frontend.on().Get("/index.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPage, "text/html");
    });
    frontend.on().Post("/done", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(req.body);
      }
      changed.notify_all();
      res.set_content("ok", "text/plain");
    });
    std::string url = frontend.start();
    std::string pattern = (std::filesystem::temp_directory_path() / "window-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    app = std::make_unique<app::App>(dir);
    invoker = std::make_unique<ipc::Invoker>(*app, ipc::command_table());
    windows = std::make_unique<ipc::NativeWindows>(*app, *invoker, url);
    windows->attach_to_records();
    app::WindowState main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Halcyra";
    main.width = 1200;
    main.height = 800;
    main.decorations = false;
    app->windows().create(main);
    if (!windows->wait_loaded("main", 20000)) failure = "the page never loaded";
  }
  ~Fixture() {
    windows.reset();
    invoker.reset();
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Runs one batch in the page; its times in microseconds (the last is the whole batch).
  std::vector<double> batch(int n) {
    std::size_t seen;
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen = reports.size();
    }
    app->windows().eval("main", "window.__batch(" + std::to_string(n) + ")");
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return reports.size() > seen; }))
      return {};
    std::vector<double> out;
    std::stringstream text(reports.back());
    for (std::string item; std::getline(text, item, ',');) out.push_back(std::stod(item) * 1000);
    return out;
  }
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_PageInvokeGreet(benchmark::State& state) {
  static Fixture fixture;  // GTK starts once per process
  if (!fixture.failure.empty()) return state.SkipWithError(fixture.failure.c_str());
  fixture.batch(kBatch);  // warm up: first calls compile the page's paths
  std::vector<double> calls;
  for (auto _ : state) {
    auto times = fixture.batch(kBatch);
    if (times.size() != kBatch + 1) return state.SkipWithError("the page never answered");
    state.SetIterationTime(times.back() / kBatch / 1e6);
    calls.insert(calls.end(), times.begin(), times.end() - 1);
  }
  state.counters["p50_us"] = percentile(calls, 0.5);
  state.counters["p90_us"] = percentile(calls, 0.9);
  state.counters["calls"] = static_cast<double>(calls.size());
  // The page's clock may be coarse (whole milliseconds hide single calls): then only the
  // batches' means, the iteration time, say anything.
  std::vector<double> distinct = calls;
  std::sort(distinct.begin(), distinct.end());
  state.counters["clock_steps"] =
      static_cast<double>(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
}
BENCHMARK(BM_PageInvokeGreet)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(100)
    ->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
