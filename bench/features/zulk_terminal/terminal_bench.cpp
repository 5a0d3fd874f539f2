// Terminal output throughput: `cat` of a 100 MB file through a pseudo-terminal, read in
// 4096-byte chunks and emitted as Base64 data events on the application's event bus.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/app.hpp"
#include "features/zulk_terminal/manager.hpp"

namespace {

namespace fs = std::filesystem;
using namespace halcyra;

constexpr std::size_t kFileSize = 100 * 1024 * 1024;

// state.range(0): 1 emits every chunk onto the event bus, 0 drops it (the pseudo-terminal
// and reader alone, for comparison).
void BM_TerminalCatThroughput(benchmark::State& state) {
  const bool to_bus = state.range(0) == 1;
  std::string pattern = (fs::temp_directory_path() / "halcyra-term-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  const fs::path dir = pattern;
  {
    std::ofstream file(dir / "big.txt", std::ios::binary);
    std::string block(1024 * 1024, 'a');
    for (std::size_t i = 0; i < kFileSize / block.size(); ++i) file << block;
  }
  app::App app(dir / "data");
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<std::size_t> events{0};
  std::atomic<std::size_t> payload_bytes{0};
  int exits = 0;
  app.events().subscribe([&](const app::Event& event) {
    if (event.name.rfind("terminal:exit:", 0) == 0) {
      std::lock_guard<std::mutex> lock(mutex);
      ++exits;
      changed.notify_all();
      return;
    }
    events++;
    payload_bytes += event.payload.size();
  });
  auto& manager = zulk_terminal::TerminalManager::of(app);
  int run = 0;
  for (auto _ : state) {
    const std::string id = "bench" + std::to_string(run++);
    manager.open(
        id, 200, 50, dir.string(), "/bin/sh",
        [&app, to_bus, &mutex, &changed, &exits](const std::string& e, const json::Json& p) {
          if (to_bus || e.rfind("terminal:exit:", 0) == 0) app.emit(e, p);
        });
    // Echo off first, so the timed part is the file's bytes only.
    manager.write(id, "stty raw -echo\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int before = exits;
    auto start = std::chrono::steady_clock::now();
    manager.write(id, "cat big.txt; exit\n");
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return exits > before; });
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  state.counters["events"] = static_cast<double>(events.load()) / state.iterations();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

BENCHMARK(BM_TerminalCatThroughput)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
