// A web node's cost on a warm page: getElementText (element wait plus read, one node each
// time) on a session that is already open, against the same read by a small puppeteer-core
// script on the same headless browser, interleaved. Also the bare evaluation round trip.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "bench/support/interleaved_main.hpp"
#include "features/browser_cdp/endpoint.hpp"
#include "features/browser_cdp/session.hpp"
#include "features/rpa/runner.hpp"
#include "features/rpa/web_nodes.hpp"
#include "features/rpa/web_scripts.hpp"
#include "features/rpa/workflow.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/browser_cdp/support/browser_process.hpp"
#include "util/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace halcyra;
using namespace halcyra::rpa;

struct World {
  fs::path dir = fs::temp_directory_path() / ("web-read-bench-" + std::to_string(::getpid()));
  std::unique_ptr<app::App> app;
  std::stop_source stop;
  std::unique_ptr<RpaExecutionContext> context;
  RpaNode read;
  std::string page_url;
  std::optional<platform::ChildProcess> peer;
  std::string peer_buffer;

  World() {
    fs::create_directories(dir);
    util::write_file(dir / "page.html", "<html><body><h1 id='title'> Warm page </h1></body></html>");
    page_url = "file://" + (dir / "page.html").string();
    app = std::make_unique<app::App>(dir / "data");
    context = std::make_unique<RpaExecutionContext>(
        RpaExecutionContext{*app, "bench-web", "wf-bench001", stop.get_token(), {}, std::nullopt});
    context->headless = true;
    RpaNode open;
    open.id = "open";
    open.kind = "openPage";
    open.config.value = {{"url", page_url}};
    rpa_execute_node(*context, open);
    read.id = "read";
    read.kind = "getElementText";
    read.config.value = {{"selector", "#title"}, {"outputVariable", "title"}};
    start_peer();
  }
  ~World() {
    if (peer) {
      platform::write_to_child_input(*peer, "quit\n");
      peer->close_stdin();
      peer->wait();
    }
    context.reset();
    testing::stop_browsers(0, profile());
    app.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path profile() const { return dir / "data" / "rpa" / "rpa-browser-profile-headless"; }

  void start_peer() {
    platform::ChildOptions options;
    // The nodes' browser, where its profile says it listens.
    options.argv = {"node", HALCYRA_TEXT_PEER,
                    browser_cdp::cdp_base_url(browser_cdp::devtools_active_port(profile()).value_or(0)),
                    page_url};
    options.env = {{"NODE_PATH", std::string("/usr/local/lib/halcyra-node/node_modules")}};
    options.pipe_stdin = true;
    try {
      peer.emplace(platform::ChildProcess::spawn(options));
    } catch (const std::exception&) {
      return;
    }
    if (peer_line() != "ready") peer.reset();
  }
  std::string peer_line() {
    for (;;) {
      auto end = peer_buffer.find('\n');
      if (end != std::string::npos) {
        std::string line = peer_buffer.substr(0, end);
        peer_buffer.erase(0, end + 1);
        return line;
      }
      pollfd wait{peer->stdout_fd(), POLLIN, 0};
      if (::poll(&wait, 1, 30000) <= 0) return "";
      char buffer[4096];
      ssize_t n = ::read(peer->stdout_fd(), buffer, sizeof buffer);
      if (n <= 0) return "";
      peer_buffer.append(buffer, static_cast<std::size_t>(n));
    }
  }
};

World& world() {
  static World instance;
  return instance;
}

void BM_GetElementTextNode(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(rpa_execute_node(*w.context, w.read));
  if (w.context->variables.at("title") != "Warm page") state.SkipWithError("wrong text");
}
BENCHMARK(BM_GetElementTextNode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1000);

void BM_EvaluateRoundTrip(benchmark::State& state) {
  World& w = world();
  auto& session = rpa_browser_session(*w.context);
  for (auto _ : state) benchmark::DoNotOptimize(session.evaluate("1"));
}
BENCHMARK(BM_EvaluateRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1000);

void BM_PuppeteerPeerText(benchmark::State& state) {
  World& w = world();
  if (!w.peer) {
    state.SkipWithError("node or puppeteer-core is not installed");
    return;
  }
  for (auto _ : state) {
    platform::write_to_child_input(*w.peer, "go\n");
    if (w.peer_line() != "Warm page") {
      state.SkipWithError("peer gave a wrong text");
      return;
    }
  }
}
BENCHMARK(BM_PuppeteerPeerText)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1000);

}  // namespace

int main(int argc, char** argv) {
  int status = halcyra::bench::run_interleaved(argc, argv, 5, {{"BM_GetElementTextNode", "BM_PuppeteerPeerText"}});
  return status;
}
