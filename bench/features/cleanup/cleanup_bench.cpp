// The disk cleanup's parallel directory walk, and the whole scan as the scan command runs it
// (walk, roll-up, classification), against `gdu --non-interactive` and `du -sb` on one
// generated tree, interleaved in one run, the ratio of the whole scan to gdu printed at the end; and the memory
// a scan tree of that size holds.
//
// Size: HALCYRA_BENCH_CLEANUP_FILES (default 1000000 empty files in 100 x 100 folders). The
// tree is made once in a temporary folder (warm cache for every contestant) and removed at
// exit.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/support/interleaved_main.hpp"
#include "features/cleanup/scan.hpp"
#include "features/cleanup/walk.hpp"
#include "platform/system/allocator.hpp"
#include "platform/process/child_process.hpp"

namespace fs = std::filesystem;
using namespace halcyra::cleanup;

namespace {

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : fallback;
}

struct Fixture {
  fs::path base;
  long files;
  Fixture() : files(env_number("HALCYRA_BENCH_CLEANUP_FILES", 1000000)) {
    char pattern[] = "/tmp/halcyra-cleanup-bench-XXXXXX";
    base = ::mkdtemp(pattern);
    long per_folder = std::max(1L, files / 10000);
    for (long i = 0; i < files; ++i) {
      long folder = i / per_folder;
      fs::path dir = base / ("d" + std::to_string(folder / 100)) / ("e" + std::to_string(folder % 100));
      if (i % per_folder == 0) fs::create_directories(dir);
      int fd = ::open((dir / ("file" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run_program(benchmark::State& state, std::vector<std::string> argv) {
  if (!halcyra::platform::find_on_path(argv[0])) {
    state.SkipWithError((argv[0] + " is not installed").c_str());
    return;
  }
  for (auto _ : state) {
    halcyra::platform::ChildOptions options;
    options.argv = argv;
    options.discard_output = true;
    auto result = halcyra::platform::run_child_to_end(options, std::nullopt);
    if (result.exit_code != 0) state.SkipWithError("the program failed");
  }
}

void Walk(benchmark::State& state) {
  std::string root = fixture().base.string();
  std::uint64_t files = 0;
  for (auto _ : state) {
    ScanProgress progress;
    std::atomic<bool> cancel{false};
    WalkOptions options{static_cast<unsigned>(state.range(0)), true, true, false, false};
    ScanTree tree = walk_tree(root, std::nullopt, options, progress, cancel);
    files = progress.files.load();
    benchmark::DoNotOptimize(tree);
  }
  state.counters["files"] = static_cast<double>(files);
}

// The whole driver (walk, roll-up, classification) with the workers of the default request
// (threads 0): the work gdu's whole run does, the one compared with it.
void Scan(benchmark::State& state) {
  std::string root = fixture().base.string();
  const unsigned workers = scan_workers(0);
  for (auto _ : state) {
    ScanProgress progress;
    std::atomic<bool> cancel{false};
    ScanTree tree = run_scan(root, std::nullopt, {workers, true, true, false, false}, progress, cancel);
    benchmark::DoNotOptimize(tree);
  }
}

// The whole driver (walk, roll-up, classification) and what the finished tree holds.
void ScanMemory(benchmark::State& state) {
  std::string root = fixture().base.string();
  double tree_bytes = 0;
  for (auto _ : state) {
    halcyra::platform::give_back_free_memory();
    std::size_t before = halcyra::platform::allocated_bytes();
    ScanProgress progress;
    std::atomic<bool> cancel{false};
    ScanTree tree = run_scan(root, std::nullopt, {scan_workers(0), true, true, false, false}, progress,
                             cancel);
    tree_bytes = static_cast<double>(halcyra::platform::allocated_bytes() - before);
    benchmark::DoNotOptimize(tree);
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  double entries = static_cast<double>(fixture().files) + 10100;
  state.counters["tree_MiB_per_million"] = tree_bytes / entries * 1e6 / (1024 * 1024);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}

void Gdu(benchmark::State& state) {
  run_program(state, {"gdu", "--non-interactive", "--no-progress", fixture().base.string()});
}

void Du(benchmark::State& state) { run_program(state, {"du", "-sb", fixture().base.string()}); }

}  // namespace

BENCHMARK(Walk)->Arg(1)->Arg(8)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Scan)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ScanMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Gdu)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Du)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // The walk alone (Walk/N) is shown for reference; only the whole scan is compared with gdu.
  return halcyra::bench::run_interleaved(argc, argv, 7, {{"Scan", "Gdu"}});
}
