// The disk cleanup's parallel directory walk, and the whole scan as the scan command runs it
// (walk, roll-up, classification), against `gdu --non-interactive` and `du -sb` on one
// generated tree, interleaved in one run, the ratio of the whole scan to gdu printed at the end;
// the system calls alone on as many threads (the floor); and the memory a scan tree of that size
// holds.
//
// Size: HALCYRA_BENCH_CLEANUP_FILES (default 1000000 empty files in 100 x 100 folders). The
// tree is made once in a temporary folder (warm cache for every contestant) and removed at
// exit. HALCYRA_BENCH_CLEANUP_TREE names a tree of one's own instead (kept as it is), such as
// the comparison script's fixture.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  long folders = 10101;  // the generated tree's: the root, 100 and 100 x 100
  bool own = true;
  Fixture() : files(env_number("HALCYRA_BENCH_CLEANUP_FILES", 1000000)) {
    if (const char* given = std::getenv("HALCYRA_BENCH_CLEANUP_TREE"); given && *given) {
      base = given;
      own = false;
      files = 0;
      folders = 1;
      for (const auto& entry : fs::recursive_directory_iterator(base))
        ++(entry.is_directory() ? folders : files);
      return;
    }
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
    if (!own) return;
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
  double entries = static_cast<double>(fixture().files + fixture().folders - 1);
  state.counters["tree_MiB_per_million"] = tree_bytes / entries * 1e6 / (1024 * 1024);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}

// The floor under any walk on this machine: only the system calls the walk makes (a folder
// opened, its entries read, one metadata query per entry), on the scan's default number of
// threads sharing one stack of folders, keeping nothing.
void SystemCalls(benchmark::State& state) {
  const std::string root = fixture().base.string();
  const unsigned workers = scan_workers(0);
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::string> folders{root};
    std::size_t busy = 0;
    auto work = [&] {
      std::vector<char> buffer(std::size_t{1} << 16);
      for (;;) {
        std::string path;
        {
          std::unique_lock<std::mutex> lock(mutex);
          wake.wait(lock, [&] { return !folders.empty() || busy == 0; });
          if (folders.empty()) return;
          path = std::move(folders.back());
          folders.pop_back();
          ++busy;
        }
        std::vector<std::string> found;
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (ssize_t got; fd >= 0 && (got = ::getdents64(fd, buffer.data(), buffer.size())) > 0;)
          for (ssize_t pos = 0; pos < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + pos);
            pos += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            struct stat info {};
            if (::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode))
              found.push_back(path + "/" + name);
          }
        if (fd >= 0) ::close(fd);
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& f : found) folders.push_back(std::move(f));
        --busy;
        wake.notify_all();
      }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
  }
}

void Gdu(benchmark::State& state) {
  run_program(state, {"gdu", "--non-interactive", "--no-progress", fixture().base.string()});
}

void Du(benchmark::State& state) { run_program(state, {"du", "-sb", fixture().base.string()}); }

}  // namespace

BENCHMARK(Walk)->Arg(1)->Arg(8)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Scan)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ScanMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SystemCalls)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Gdu)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Du)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // The walk alone (Walk/N) is shown for reference; the whole scan is compared with gdu, and
  // with the system calls alone (how much of it is the kernel's).
  return halcyra::bench::run_interleaved(argc, argv, 7, {{"Scan", "Gdu"}, {"Scan", "SystemCalls"}});
}
