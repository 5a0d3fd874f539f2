// The access check the invoke path runs before every call (goal: under 1 µs on a warm table)
// and the serving of a 1 MiB Brotli-stored front-end file, in process and over the bridge.
#include <benchmark/benchmark.h>
#include <brotli/encode.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "app/app.hpp"
#include "config/app_context.hpp"
#include "program/bridge.hpp"
#include "ipc/invoke.hpp"
#include "program/register.hpp"

namespace {

using namespace halcyra;

void check(benchmark::State& state, std::string_view command, std::string_view label, bool remote) {
  const config::CommandAccessTable& table = config::app_context().access_table();
  config::CallSite site{.window_label = label, .webview_label = label, .remote = remote};
  for (auto _ : state) benchmark::DoNotOptimize(config::decide_call(table, command, site));
  state.SetItemsProcessed(state.iterations());
}

void BM_AccessGrantedPluginProjectWindow(benchmark::State& state) {
  check(state, "plugin:window|set_title", "main-8c1f0e", false);
}
void BM_AccessRefusedPluginOtherWindow(benchmark::State& state) {
  check(state, "plugin:dialog|message", "other", false);
}
void BM_AccessAppCommandLocal(benchmark::State& state) {
  check(state, "external_open_take_pending", "main", false);
}
void BM_AccessAppCommandRemote(benchmark::State& state) {
  check(state, "external_open_take_pending", "main", true);
}
BENCHMARK(BM_AccessGrantedPluginProjectWindow);
BENCHMARK(BM_AccessRefusedPluginOtherWindow);
BENCHMARK(BM_AccessAppCommandLocal);
BENCHMARK(BM_AccessAppCommandRemote);

// 1 MiB of text-like bytes (words from a small vocabulary), stored as one Brotli stream.
struct BigAsset {
  std::string raw;
  std::string stored;
  config::AssetTable table;

  BigAsset() {
    const char* words[] = {"const ", "function ", "return ", "value", "=>", "{", "}", ";\n",
                           "this.", "props", "state", "await ", "import ", "from ", "\"react\""};
    std::mt19937 random(7);
    while (raw.size() < (1u << 20)) raw += words[random() % std::size(words)];
    raw.resize(1u << 20);
    std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
    stored.resize(size);
    BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                          reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                          reinterpret_cast<std::uint8_t*>(stored.data()));
    stored.resize(size);
    table.entries = {{"/big.js", stored}};
  }
};

BigAsset& big() {
  static BigAsset asset;
  return asset;
}

void BM_AssetDecompress1MiB(benchmark::State& state) {
  config::AssetProvider provider(big().table);
  for (auto _ : state) benchmark::DoNotOptimize(config::serve_asset(provider, "/big.js"));
  state.SetBytesProcessed(state.iterations() * big().raw.size());
  state.counters["stored_bytes"] = static_cast<double>(big().stored.size());
}
BENCHMARK(BM_AssetDecompress1MiB)->Unit(benchmark::kMillisecond);

// GET /big.js over a kept-alive loopback connection to a running bridge.
void BM_AssetOverBridge1MiB(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "access-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  {
    app::App app{std::filesystem::path(pattern)};
    ipc::Invoker invoker(app, program::command_table());
    config::AssetProvider provider(big().table);
    program::BridgeOptions options;
    options.assets = &provider;
    program::Bridge bridge(app, invoker, options);
    bridge.start();
    httplib::Client client("127.0.0.1", bridge.port());
    client.set_keep_alive(true);
    for (auto _ : state) {
      auto response = client.Get("/big.js");
      if (!response || response->body.size() != big().raw.size()) {
        state.SkipWithError("bad response");
        break;
      }
    }
    state.SetBytesProcessed(state.iterations() * big().raw.size());
    bridge.stop();
    app.shutdown();
  }
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
}
BENCHMARK(BM_AssetOverBridge1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
