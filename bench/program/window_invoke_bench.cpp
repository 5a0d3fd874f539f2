// A page-side `invoke("greet")` in a real window under Xvfb, the whole path: the page's
// ferrowind.invoke posts on the window's message channel, the desktop entry's window layer
// parses it and hands it to the invoke handler, greet runs as a turn of the event loop, and the
// answer is evaluated back in the page, which resolves the promise and sends the next call. The
// page's clock is coarse (whole milliseconds), so the calls are timed where greet runs: the time
// from one call's start to the next one's is one whole round trip. Each benchmark iteration is
// one call (a batch's mean); the median and 90th percentile of single calls are counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/percentile.hpp"
#include "app/app.hpp"
#include "app/windows.hpp"
#include "ipc/invoke.hpp"
#include "program/native_windows.hpp"
#include "program/register.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/support/xvfb.hpp"

namespace {

using namespace halcyra;

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 21;

constexpr const char* kPage = R"HTML(<!doctype html><html><head><script>
window.__batch = async (n) => {
  for (let i = 0; i < n; i++) await ferrowind.invoke('greet', { name: 'bench' });
  fetch('/done', { method: 'POST', body: 'done' });
};
</script></head><body>bench</body></html>)HTML";

// When each greet started; greet itself is the process's own.
std::mutex g_starts_mutex;
std::vector<Clock::time_point> g_starts;

const ipc::CommandTable& timed_table() {
  static const ipc::CommandTable table = [] {
    ipc::CommandTable t;
    ipc::Handler greet = program::command_table().find("greet")->handler;
    t.bind("greet", [greet](ipc::Call& call) {
      {
        std::lock_guard<std::mutex> lock(g_starts_mutex);
        g_starts.push_back(Clock::now());
      }
      return greet(call);
    });
    return t;
  }();
  return table;
}

struct Fixture {
  testing::Xvfb xvfb;
  testing::FakeService frontend;
  std::filesystem::path dir;
  std::unique_ptr<app::App> app;
  std::unique_ptr<ipc::Invoker> invoker;
  std::unique_ptr<program::NativeWindows> windows;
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
    invoker = std::make_unique<ipc::Invoker>(*app, timed_table());
    windows = std::make_unique<program::NativeWindows>(*app, *invoker, url);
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

  // Runs one batch in the page; the round trips between its calls, in microseconds.
  std::vector<double> batch(int n) {
    std::size_t seen;
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen = reports.size();
    }
    {
      std::lock_guard<std::mutex> lock(g_starts_mutex);
      g_starts.clear();
    }
    app->windows().eval("main", "window.__batch(" + std::to_string(n) + ")");
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return reports.size() > seen; }))
      return {};
    std::lock_guard<std::mutex> starts(g_starts_mutex);
    std::vector<double> out;
    for (std::size_t i = 1; i < g_starts.size(); ++i)
      out.push_back(std::chrono::duration<double, std::micro>(g_starts[i] - g_starts[i - 1]).count());
    return out;
  }
};

using halcyra::bench::percentile;

void BM_PageInvokeGreet(benchmark::State& state) {
  // GTK starts once per process; the fixture is left to the process's end, as the desktop
  // entry's windows are.
  static Fixture* fixture = new Fixture;
  if (!fixture->failure.empty()) return state.SkipWithError(fixture->failure.c_str());
  fixture->batch(kBatch);  // warm up: the first calls compile the page's paths
  std::vector<double> calls;
  for (auto _ : state) {
    auto times = fixture->batch(kBatch);
    if (times.size() != kBatch - 1) return state.SkipWithError("the page never answered");
    double sum = 0;
    for (double t : times) sum += t;
    state.SetIterationTime(sum / static_cast<double>(times.size()) / 1e6);
    calls.insert(calls.end(), times.begin(), times.end());
  }
  state.counters["p50_us"] = percentile(calls, 0.5);
  state.counters["p90_us"] = percentile(calls, 0.9);
  state.counters["calls"] = static_cast<double>(calls.size());
}
BENCHMARK(BM_PageInvokeGreet)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(100)
    ->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
