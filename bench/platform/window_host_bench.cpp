// Native windows under Xvfb: window creation to the first finished page load, and a round
// trip over a window's message channel (host evaluates, page posts back), the path every
// page-side invoke takes.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/window_host.hpp"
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

void BM_ChannelRoundTrip(benchmark::State& state) {
  Host& h = shared_host();
  if (!h.host) return state.SkipWithError("Xvfb could not start");
  h.host->open(window("main"));
  if (!h.host->wait_loaded("main", 10000)) return state.SkipWithError("page never loaded");
  int n = 0;
  for (auto _ : state) {
    std::string expected = "pong:" + std::to_string(++n);
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      h.last.clear();
    }
    h.host->evaluate("main", "window.__ping(" + std::to_string(n) + ")");
    std::unique_lock<std::mutex> lock(h.mutex);
    h.changed.wait(lock, [&] { return h.last == expected; });
  }
  // The function runs again for each measurement round.
  h.host->close("main");
}
BENCHMARK(BM_ChannelRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
