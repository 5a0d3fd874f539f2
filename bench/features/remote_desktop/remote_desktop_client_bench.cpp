// The controlling end's costs: one 1920×1080 picture from its frame body to the front end's
// event (goal under 2 ms), and 100 MB downloaded and uploaded through a loopback session with
// a real host (goal at least 50 MB/s each, and the upload's resident memory growing by less
// than 20 MB, reported as the "rss_growth_mb" counter).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "features/remote_desktop/protocol/frame.hpp"
#include "features/remote_desktop/service/client.hpp"
#include "features/remote_desktop/service/client_files.hpp"
#include "features/remote_desktop/service/host.hpp"
#include "features/remote_desktop/service/settings.hpp"
#include "tests/support/core_support.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/base64.hpp"

namespace {

using namespace halcyra;
using namespace halcyra::remote_desktop;
using namespace std::chrono_literals;

long resident_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void BM_PictureBodyToEvent(benchmark::State& state) {
  testing::FreshApp fresh;
  auto& client = RemoteDesktopClient::of(fresh.app());
  // 300 KB of JPEG-like bytes, 400 KB of Base64.
  std::string jpeg(300 * 1024, '\0');
  for (std::size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<char>(i * 7);
  const std::string frame = encode_frame(msg::Frame{util::base64_encode(jpeg), 1920, 1080});
  const std::string_view body = std::string_view(frame).substr(4);
  for (auto _ : state) benchmark::DoNotOptimize(client.dispatch(rd_parse_frame_body(body)));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

// A host and a viewer in one process, the viewer connected.
struct Pair {
  testing::FreshApp host_app;
  testing::FreshApp client_app;
  Pair() {
    auto& store = SettingsStore::of(host_app.app());
    RemoteDesktopSettings s = store.load();
    s.listenPort = 0;
    s.password = "BENCH123";
    s.unattended = true;
    store.store(s);
    auto& host = RemoteDesktopService::of(host_app.app());
    host.stream_screen = false;
    host.host_start(true);
    RemoteDesktopClient::of(client_app.app())
        .connect("127.0.0.1:" + std::to_string(host.listening_port()), "BENCH123", false);
  }
};

constexpr std::size_t kTransferBytes = 100u << 20;

void BM_Download100MB(benchmark::State& state) {
  testing::TempDir dir;
  const auto file = dir.path() / "big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, 'd');
    for (std::size_t i = 0; i < kTransferBytes / block.size(); ++i) out << block;
  }
  Pair pair;
  auto& files = FileWaiters::of(pair.client_app.app());
  for (auto _ : state) benchmark::DoNotOptimize(files.download(file.string()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTransferBytes));
}

void BM_Upload100MB(benchmark::State& state) {
  testing::TempDir dir;
  const auto file = dir.path() / "big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, 'u');
    for (std::size_t i = 0; i < kTransferBytes / block.size(); ++i) out << block;
  }
  std::filesystem::create_directories(dir.path() / "in");
  Pair pair;
  auto& files = FileWaiters::of(pair.client_app.app());
  long growth = 0;
  for (auto _ : state) {
    const long before = resident_kb();
    std::atomic<bool> done{false};
    std::atomic<long> peak{before};
    std::thread watch([&] {
      while (!done) {
        peak = std::max(peak.load(), resident_kb());
        std::this_thread::sleep_for(5ms);
      }
    });
    benchmark::DoNotOptimize(files.upload(file, (dir.path() / "in").string()));
    done = true;
    watch.join();
    growth = std::max(growth, peak.load() - before);
  }
  state.counters["rss_growth_mb"] = static_cast<double>(growth) / 1024.0;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTransferBytes));
}

}  // namespace

BENCHMARK(BM_PictureBodyToEvent)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Download100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Upload100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
