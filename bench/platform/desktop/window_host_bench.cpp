// Native windows under Xvfb: window creation to the first finished page load, and a round
// trip over a window's message channel (host evaluates, page posts back), the path every
// page-side invoke takes. Beside the first, the real launch: the desktop entry started as a
// process, to its page's load event (the page from a loopback server of the benchmark's own,
// as with HALCYRA_FRONTEND_URL); each launch is ended and its folder removed.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "bench/support/percentile.hpp"
#include "platform/process/child_process.hpp"
#include "platform/desktop/window_host.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

namespace {

using namespace halcyra::platform;

constexpr const char* kPage = R"HTML(<!doctype html><html><head><script>
const channel = window.__BENCH_CHANNEL__;
window.__ping = (n) => channel.post('pong:' + n);
</script></head><body>bench</body></html>)HTML";

struct Host {
  halcyra::testing::Xvfb xvfb;
  std::mutex mutex;
  std::condition_variable changed;
  std::string last;
  std::unique_ptr<WindowHost> host;

  Host() {
    WindowHostOptions options;
    options.serve_scheme = [](const std::string&) {
      SchemeReply reply;
      reply.content_type = "text/html";
      reply.body = kPage;
      return reply;
    };
    options.page_script = "window.__BENCH_CHANNEL__ = window.__FERROWIND_CHANNEL__;";
    options.on_message = [this](const std::string&, std::string message) {
      std::lock_guard<std::mutex> lock(mutex);
      last = std::move(message);
      changed.notify_all();
    };
    if (xvfb.running()) host = std::make_unique<WindowHost>(options);
  }
};

NativeWindowOptions window(const std::string& label) {
  NativeWindowOptions o;
  o.label = label;
  o.url = "ferrowind://localhost/index.html";
  o.title = "Halcyra";
  o.width = 1200;
  o.height = 800;
  o.decorations = false;
  return o;
}

// GTK starts once per process: one display and one host for every benchmark.
Host& shared_host() {
  static Host host;
  return host;
}

void BM_WindowOpenToFirstLoad(benchmark::State& state) {
  Host& h = shared_host();
  if (!h.host) return state.SkipWithError("Xvfb could not start");
  int n = 0;
  for (auto _ : state) {
    std::string label = "w" + std::to_string(n++);
    h.host->open(window(label));
    if (!h.host->wait_loaded(label, 10000)) return state.SkipWithError("page never loaded");
    state.PauseTiming();
    h.host->close(label);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WindowOpenToFirstLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The page the launched program loads: it reports its load event.
constexpr const char* kLaunchPage = R"HTML(<!doctype html><html><head><script>
addEventListener('load', () => fetch('/loaded', { method: 'POST' }));
</script></head><body>launch</body></html>)HTML";

void BM_RealLaunchToPageLoad(benchmark::State& state) {
  auto& h = shared_host();
  if (!h.host) return state.SkipWithError("Xvfb could not start");
  std::mutex mutex;
  std::condition_variable changed;
  int loads = 0;
  httplib::Server server;
  server.Get(".*", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(kLaunchPage, "text/html");
  });
  server.Post("/loaded", [&](const httplib::Request&, httplib::Response& response) {
    std::lock_guard<std::mutex> lock(mutex);
    ++loads;
    changed.notify_all();
    response.set_content("{}", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  for (int i = 0; i < 200 && !server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  for (auto _ : state) {
    state.PauseTiming();
    auto root = std::make_unique<halcyra::testing::TempDir>();
    ChildOptions options;
    options.argv = {FERROWIND_EXE, "--data-dir", (root->path() / "data").string()};
    options.env = {{"HOME", (root->path() / "home").string()},
                   {"XDG_DATA_HOME", (root->path() / "xdg-data").string()},
                   {"XDG_CONFIG_HOME", (root->path() / "xdg-config").string()},
                   {"XDG_CACHE_HOME", (root->path() / "xdg-cache").string()},
                   {"HALCYRA_FRONTEND_URL", url},
                   {"DISPLAY", h.xvfb.display()}};
    options.discard_output = true;
    int before = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      before = loads;
    }
    state.ResumeTiming();
    auto child = ChildProcess::spawn(options);
    bool loaded = false;
    {
      std::unique_lock<std::mutex> lock(mutex);
      loaded = changed.wait_for(lock, std::chrono::seconds(30), [&] { return loads > before; });
    }
    state.PauseTiming();
    child.kill_group(SIGTERM);
    child.wait();
    root.reset();
    state.ResumeTiming();
    if (!loaded) {
      state.SkipWithError("the launched page never loaded");
      break;
    }
  }
  server.stop();
  serving.join();
}
BENCHMARK(BM_RealLaunchToPageLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_ChannelRoundTrip(benchmark::State& state) {
  Host& h = shared_host();
  if (!h.host) return state.SkipWithError("Xvfb could not start");
  h.host->open(window("main"));
  if (!h.host->wait_loaded("main", 10000)) return state.SkipWithError("page never loaded");
  int n = 0;
  std::vector<double> trips;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::string expected = "pong:" + std::to_string(++n);
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      h.last.clear();
    }
    h.host->evaluate("main", "window.__ping(" + std::to_string(n) + ")");
    std::unique_lock<std::mutex> lock(h.mutex);
    h.changed.wait(lock, [&] { return h.last == expected; });
    trips.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  // Single round trips, to set beside the page-side invoke's p50 and p90.
  state.counters["p50_us"] = halcyra::bench::percentile(trips, 0.5);
  state.counters["p90_us"] = halcyra::bench::percentile(trips, 0.9);
  // The function runs again for each measurement round.
  h.host->close("main");
}
BENCHMARK(BM_ChannelRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
