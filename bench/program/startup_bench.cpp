// Wall time of one start of `ferrowind invoke greet` on a data folder used before (the
// database exists), beside `true` started the same way: the floor of starting any program; and
// the same call through a `serve` running on its folder (the call goes over its bridge, its
// event stream open first), against the call run in the process. They run interleaved; the
// ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "bench/support/interleaved_main.hpp"

extern char** environ;

namespace {

struct DataFolder {
  std::filesystem::path dir;
  DataFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "startup-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
  }
  ~DataFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

DataFolder& folder() {
  static DataFolder f;
  return f;
}

// Starts the program with its output on the null device; 0 when it could not be started.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed ? 0 : pid;
}

// Starts the program and waits for it: whether it ended with 0.
bool run(const std::vector<std::string>& args) {
  pid_t pid = spawn(args);
  if (pid == 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_True(benchmark::State& state) {
  for (auto _ : state)
    if (!run({"/bin/true"})) state.SkipWithError("true failed");
}
BENCHMARK(BM_True)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_InvokeGreet(benchmark::State& state) {
  std::vector<std::string> args = {FERROWIND_EXE, "invoke", "greet", R"({"name":"Ann"})",
                                   "--data-dir", (folder().dir / "data").string()};
  if (!run(args)) state.SkipWithError("the first start failed");  // creates the database
  for (auto _ : state)
    if (!run(args)) state.SkipWithError("invoke failed");
}
BENCHMARK(BM_InvokeGreet)->UseRealTime()->Unit(benchmark::kMillisecond);

// A `serve` on a folder of its own for the whole run, ended with the program.
struct RunningBackEnd {
  std::filesystem::path dir = folder().dir / "served";
  pid_t pid = 0;
  bool ready = false;
  RunningBackEnd() {
    pid = spawn({FERROWIND_EXE, "serve", "--data-dir", dir.string()});
    // Up once its bridge answers a call through the command line.
    for (int i = 0; pid && i < 300 && !ready; ++i) {
      if (std::filesystem::exists(dir / "bridge.json"))
        ready = run({FERROWIND_EXE, "invoke", "greet", R"({"name":"Ann"})", "--data-dir",
                     dir.string()});
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~RunningBackEnd() {
    if (pid == 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

void BM_InvokeGreetThroughBackEnd(benchmark::State& state) {
  static RunningBackEnd back_end;
  if (!back_end.ready) {
    state.SkipWithError("the back end did not start");
    return;
  }
  std::vector<std::string> args = {FERROWIND_EXE, "invoke", "greet", R"({"name":"Ann"})",
                                   "--data-dir", back_end.dir.string()};
  for (auto _ : state)
    if (!run(args)) state.SkipWithError("invoke failed");
}
BENCHMARK(BM_InvokeGreetThroughBackEnd)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return halcyra::bench::run_interleaved(
      argc, argv, 9,
      {{"BM_InvokeGreet", "BM_True"}, {"BM_InvokeGreetThroughBackEnd", "BM_InvokeGreet"}});
}
