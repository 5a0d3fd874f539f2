// Language servers. A scripted server (python3) writing 100,000 notifications of 1 KiB, from
// the request until the last has reached the event bus (goal: under 2 s); a 5 MB document
// change framed and written to a server that drains its input (goal: under 20 ms), alone and
// as the whole lsp_did_change command; and plugin_start of clangd against clangd driven
// directly (spawn, initialize written, its answer read), goal: within 1.2 times.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "bench/support/interleaved_main.hpp"
#include "features/lsp/protocol.hpp"
#include "features/lsp/servers.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/lsp/lsp_fixture.hpp"

namespace fs = std::filesystem;
using namespace halcyra;
using json::Json;

namespace {

struct Setup {
  testing::TempDir dir;
  testing::LspApp app;
  fs::path script = testing::write_scripted_server(dir.path());
  void install(const std::string& id, const std::string& mode) {
    app.install(id, "python3", {script.string(), mode, (dir.path() / (id + ".log")).string()});
  }
};

void BM_NotificationFlood(benchmark::State& state) {
  Setup s;
  testing::LogCapture logs(s.dir.path() / "bench.log");
  s.install("flood", "normal");
  if (!s.app.invoke("plugin_start", {{"pluginId", "flood"}}).ok) {
    state.SkipWithError("scripted server did not start");
    return;
  }
  constexpr int kCount = 100000;
  std::mutex mutex;
  std::condition_variable arrived;
  int seen = 0;
  int id = s.app.app().events().subscribe([&](const app::Event& event) {
    if (event.name != "lsp:server-notification" ||
        event.payload.find("bench/tick") == std::string::npos)
      return;
    std::lock_guard<std::mutex> lock(mutex);
    if (++seen == kCount) arrived.notify_all();
  });
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen = 0;
    }
    auto r = s.app.invoke("lsp_did_open", {{"pluginId", "flood"}, {"uri", "file:///f"},
                                           {"languageId", "flood"}, {"version", 1},
                                           {"text", std::to_string(kCount)}});
    std::unique_lock<std::mutex> lock(mutex);
    if (!r.ok || !arrived.wait_for(lock, std::chrono::seconds(60), [&] { return seen == kCount; })) {
      state.SkipWithError("notifications did not all arrive");
      break;
    }
  }
  s.app.app().events().unsubscribe(id);
}

Json change_of(std::size_t bytes) {
  Json document = {{"uri", "file:///big.txt"}, {"version", 2}};
  Json change = {{"text", std::string(bytes, 'a')}};
  Json params = Json::object();
  params["textDocument"] = document;
  params["contentChanges"] = Json::array({change});
  return {{"jsonrpc", "2.0"}, {"method", "textDocument/didChange"}, {"params", params}};
}

void BM_DidChange5MBWrite(benchmark::State& state) {
  Setup s;
  s.install("drain", "drain");
  if (!s.app.invoke("plugin_start", {{"pluginId", "drain"}}).ok) {
    state.SkipWithError("scripted server did not start");
    return;
  }
  auto writer = lsp::writer_of(s.app.app(), "drain");
  Json message = change_of(5'000'000);
  for (auto _ : state) lsp::lsp_write_message(*writer, message);
}

void BM_DidChange5MBCommand(benchmark::State& state) {
  Setup s;
  s.install("drain", "drain");
  if (!s.app.invoke("plugin_start", {{"pluginId", "drain"}}).ok) {
    state.SkipWithError("scripted server did not start");
    return;
  }
  Json args = {{"pluginId", "drain"}, {"uri", "file:///big.txt"}, {"version", 2},
               {"text", std::string(5'000'000, 'a')}};
  for (auto _ : state)
    if (!s.app.invoke("lsp_did_change", args).ok) state.SkipWithError("did_change failed");
}

void BM_ClangdPluginStart(benchmark::State& state) {
  Setup s;
  fs::path root = s.dir.path() / "proj";
  fs::create_directories(root);
  s.app.install("clangd", "/usr/bin/clangd", {});
  for (auto _ : state) {
    auto r = s.app.invoke("plugin_start", {{"pluginId", "clangd"}, {"workspaceRoot", root.string()}});
    state.PauseTiming();
    if (!r.ok) state.SkipWithError(r.error.c_str());
    s.app.invoke("plugin_stop", {{"pluginId", "clangd"}});
    state.ResumeTiming();
  }
}

// clangd started by hand: the same initialize request written, read until its answer.
void BM_ClangdDirect(benchmark::State& state) {
  testing::TempDir dir;
  fs::path root = dir.path() / "proj";
  fs::create_directories(root);
  for (auto _ : state) {
    platform::ChildOptions options;
    options.argv = {"/usr/bin/clangd"};
    options.cwd = root;
    options.pipe_stdin = true;
    auto child = platform::ChildProcess::spawn(options);
    auto [out, err] = child.release_output_fds();
    platform::write_to_child_input(child,
                                   lsp::frame_message(lsp::build_initialize_params(1, root.string())));
    lsp::FrameReader frames;
    std::string body;
    char chunk[8192];
    bool answered = false;
    while (!answered) {
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) break;
      frames.append(std::string_view(chunk, static_cast<std::size_t>(n)));
      while (frames.next(body) == lsp::FrameReader::Next::Body)
        if (json::parse(body).contains("result")) answered = true;
    }
    state.PauseTiming();
    child.kill_group(SIGKILL);
    child.wait();
    ::close(out);
    ::close(err);
    if (!answered) state.SkipWithError("clangd did not answer");
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_NotificationFlood)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DidChange5MBWrite)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_DidChange5MBCommand)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_ClangdPluginStart)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ClangdDirect)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

int main(int argc, char** argv) {
  return halcyra::bench::run_interleaved(argc, argv, 5,
                                         {{"BM_ClangdPluginStart", "BM_ClangdDirect"}});
}
