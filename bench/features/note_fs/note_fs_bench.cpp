// The note folder watcher. Arming on a tree of 50,000 files in 5,000 folders, against
// `inotifywait -r` started on the same tree until it prints "Watches established." (wall time
// both: the watches are the kernel's work); the heap our watcher keeps per watched folder; and
// a burst of 5,000 new files in a watched folder, from the burst's end until the last of them
// arrived in a "notes:file-system-changed-batch" event (batching window included), with the
// number of overflow notices seen (must be 0).
//
// The tree is made once in a temporary folder (HALCYRA_BENCH_DIR, default /tmp) and removed
// at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/support/interleaved_main.hpp"
#include "features/note_fs/watcher.hpp"
#include "json/json.hpp"
#include "platform/system/allocator.hpp"
#include "platform/system/dir_watch.hpp"
#include "tests/support/core_support.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace halcyra;

namespace {

struct Tree {
  fs::path base;
  fs::path tree;
  Tree() {
    const char* dir = std::getenv("HALCYRA_BENCH_DIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/halcyra-note-bench-XXXXXX";
    base = ::mkdtemp(pattern.data());
    tree = base / "tree";
    // 50 top folders of 99 subfolders each: 5,000 folders; 10 files in each: 50,000 files.
    for (int top = 0; top < 50; ++top) {
      fs::path t = tree / ("t" + std::to_string(top));
      for (int sub = 0; sub <= 99; ++sub) {
        fs::path folder = sub == 0 ? t : t / ("s" + std::to_string(sub));
        fs::create_directories(folder);
        for (int f = 0; f < 10; ++f) std::ofstream(folder / ("f" + std::to_string(f) + ".md"));
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_NoteWatcherArm(benchmark::State& state) {
  const std::string root = tree().tree.string();
  std::size_t watches = 0;
  double bytes_per_folder = 0;
  for (auto _ : state) {
    std::size_t before = halcyra::platform::allocated_bytes();
    platform::DirWatchOptions options;
    options.skip_folder = note_fs::is_ignored_note_name;
    auto watcher = std::make_unique<platform::DirWatcher>(root, std::move(options),
                                                          [](const platform::DirChange&) {});
    state.PauseTiming();
    watches = watcher->watch_count();
    bytes_per_folder = static_cast<double>(halcyra::platform::allocated_bytes() - before) / watches;
    watcher.reset();
    state.ResumeTiming();
  }
  state.counters["watches"] = static_cast<double>(watches);
  state.counters["heap_bytes_per_folder"] = bytes_per_folder;
}

void BM_InotifywaitArm(benchmark::State& state) {
  const std::string root = tree().tree.string();
  for (auto _ : state) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string program = "inotifywait";
    std::string r = "-r", m = "-m", path = root;
    char* argv[] = {program.data(), r.data(), m.data(), path.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "inotifywait", &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("inotifywait is not installed");
      break;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string seen;
    char buffer[256];
    while (seen.find("Watches established") == std::string::npos) {
      ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    state.PauseTiming();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(pipe_fds[0]);
    state.ResumeTiming();
  }
}

void BM_Burst5000(benchmark::State& state) {
  testing::FreshApp fresh;
  auto& registry = note_fs::NoteWatcherRegistry::of(fresh.app());
  static int round = 0;  // a fresh folder for every run, also across repetitions
  double overflow_notices = 0;
  for (auto _ : state) {
    fs::path folder = tree().base / ("burst" + std::to_string(round++));
    fs::create_directories(folder);
    registry.start(folder.string());
    std::size_t from = fresh.events().events().size();
    for (int i = 0; i < 5000; ++i) {
      int fd = ::open((folder / ("n" + std::to_string(i) + ".md")).c_str(),
                      O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
    auto end = std::chrono::steady_clock::now();
    std::size_t created = 0;
    double notices = 0;
    while (created < 5000 && std::chrono::steady_clock::now() - end < std::chrono::seconds(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      auto events = fresh.events().events();
      created = 0;
      notices = 0;
      for (std::size_t i = from; i < events.size(); ++i) {
        json::Json batch = json::parse(events[i].payload);
        for (const json::Json& e : batch["events"]) {
          if (e["type"] == "created") ++created;
          if (e["relativePath"] == "") ++notices;
        }
      }
    }
    overflow_notices += notices;
    std::chrono::duration<double> waited = std::chrono::steady_clock::now() - end;
    state.SetIterationTime(waited.count());
    if (created < 5000) state.SkipWithError("not every new file was reported within 5 s");
    registry.stop(folder.string());
  }
  state.counters["overflow_notices"] = overflow_notices;
}

}  // namespace

BENCHMARK(BM_NoteWatcherArm)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InotifywaitArm)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Burst5000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

int main(int argc, char** argv) { return halcyra::bench::run_interleaved(argc, argv, 5); }
