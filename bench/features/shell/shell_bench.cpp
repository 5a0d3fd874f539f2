// The agent's one-shot shell commands and its file finder over the loopback bridge, each
// interleaved with its peer started from here: `shell_execute_command` of `true`, of
// `sleep 0.06` and of `git status --porcelain` in a repository of 20,000 tracked files with 5
// changed, against the same command run by `sh -c` (posix_spawn, its output read to its end,
// waitpid); `agentGlob` of "**/*.txt" against `rg --files` with the arguments the tool gives.
// Where the watch slept between looks, `true` cost a whole sleep; a watch woken by the end costs
// the start and the reply only.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

#include "bench/support/must_run.hpp"
#include "bench/support/interleaved_main.hpp"
#include "bench/support/served_bridge.hpp"
#include "json/json.hpp"
#include "platform/process/child_process.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using halcyra::json::Json;

using halcyra::bench::must_run;

// The program's commands behind a loopback bridge over a throw-away data folder, and the
// repository, made once and removed at exit.
struct Served {
  fs::path dir;
  fs::path repo;
  std::unique_ptr<halcyra::bench::ServedBridge> served;
  Served() {
    char pattern[] = "/tmp/halcyra-shell-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    repo = dir / "repo";
    for (int i = 0; i < 200; ++i) {
      fs::path folder = repo / ("d" + std::to_string(1000 + i).substr(1));
      fs::create_directories(folder);
      for (int j = 0; j < 100; ++j)
        std::ofstream(folder / ("f" + std::to_string(1000 + j).substr(1) + ".txt"))
            << i << " " << j << "\n";
    }
    // No automatic packing behind the timed runs' backs.
    must_run({"git", "init", "-q"}, repo);
    must_run({"git", "config", "gc.auto", "0"}, repo);
    must_run({"git", "add", "-A"}, repo);
    must_run({"git", "commit", "-qm", "one"}, repo);
    for (int i = 0; i < 5; ++i)
      std::ofstream(repo / ("d" + std::to_string(1000 + i).substr(1)) / "f000.txt",
                    std::ios::app)
          << "changed\n";
    must_run({"git", "status", "--porcelain"}, repo);  // the index refreshed once
    ::setenv("HALCYRA_RESOURCE_DIR", BENCH_RESOURCE_DIR, 1);  // where the packaged ripgrep lies
    served = std::make_unique<halcyra::bench::ServedBridge>(dir / "data");
  }
  ~Served() {
    served.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Served& served() {
  static Served s;
  return s;
}

// One call over the bridge; the reply's JSON.
Json call(httplib::Client& client, const std::string& command, const Json& args) {
  const httplib::Headers headers{{"Authorization", "Bearer " + served().served->bridge().token()}};
  auto reply = client.Post(("/invoke/" + command).c_str(), headers, args.dump(), "application/json");
  if (!reply || reply->status != 200) return Json();
  return halcyra::json::parse(reply->body);
}

std::unique_ptr<httplib::Client> client() {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", served().served->bridge().port());
  c->set_read_timeout(60, 0);
  c->set_keep_alive(true);
  c->set_tcp_nodelay(true);
  return c;
}

void shell_command(benchmark::State& state, const std::string& command, bool in_repo) {
  auto c = client();
  Json params = {{"command", command}};
  if (in_repo) params["cwd"] = served().repo.string();
  std::size_t bytes = 0;
  for (auto _ : state) {
    Json r = call(*c, "shell_execute_command", {{"params", params}});
    if (!r.is_object() || r["success"] != true) {
      state.SkipWithError("the command failed");
      break;
    }
    bytes = r["stdout"].get<std::string>().size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The peer: the program started by posix_spawnp, its output read to its end, then waited for.
std::size_t run_peer(const std::vector<std::string>& argv, const fs::path* cwd) {
  int out[2];
  if (::pipe(out) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::size_t total = 0;
  char buffer[65536];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) total += static_cast<std::size_t>(n);
  ::close(out[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return total;
}

void sh_c(benchmark::State& state, const std::string& command, bool in_repo) {
  std::size_t bytes = 0;
  for (auto _ : state) bytes = run_peer({"sh", "-c", command}, in_repo ? &served().repo : nullptr);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_Shell_True(benchmark::State& state) { shell_command(state, "true", false); }
void BM_ShC_True(benchmark::State& state) { sh_c(state, "true", false); }
void BM_Shell_Sleep60ms(benchmark::State& state) { shell_command(state, "sleep 0.06", false); }
void BM_ShC_Sleep60ms(benchmark::State& state) { sh_c(state, "sleep 0.06", false); }
void BM_Shell_GitStatus(benchmark::State& state) {
  shell_command(state, "git status --porcelain", true);
}
void BM_ShC_GitStatus(benchmark::State& state) { sh_c(state, "git status --porcelain", true); }

void BM_Glob_Ours(benchmark::State& state) {
  auto c = client();
  std::size_t files = 0;
  for (auto _ : state) {
    Json r = call(*c, "agentGlob", {{"pattern", "**/*.txt"}, {"searchPath", served().repo.string()}});
    if (!r.is_object() || r["success"] != true) {
      state.SkipWithError("agentGlob failed");
      break;
    }
    files = r["filenames"].size();
  }
  state.counters["files"] = static_cast<double>(files);
}

void BM_Glob_RgFiles(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state)
    bytes = run_peer({"rg", "--files", "--glob", "**/*.txt", "--sort=modified", "--no-ignore",
                      "--hidden", served().repo.string()},
                     nullptr);
  state.counters["bytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK(BM_Shell_True)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_ShC_True)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Shell_Sleep60ms)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_ShC_Sleep60ms)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Shell_GitStatus)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_ShC_GitStatus)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Glob_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Glob_RgFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

int main(int argc, char** argv) {
  served();  // the repository and the bridge made once, before any timing
  return halcyra::bench::run_interleaved(argc, argv, 10,
                                         {{"BM_Shell_True", "BM_ShC_True"},
                                          {"BM_Shell_Sleep60ms", "BM_ShC_Sleep60ms"},
                                          {"BM_Shell_GitStatus", "BM_ShC_GitStatus"},
                                          {"BM_Glob_Ours", "BM_Glob_RgFiles"}});
}
