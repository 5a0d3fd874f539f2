// What a child run costs whole (its start, its wait, its end with the look for what it left)
// with the machine as it is and with 3,000 unrelated sleeping processes beside it, side by side
// with their ratio: `true` run to its end, a run ended at its 20 ms limit, `rg --files --glob`
// of 300 files run to its end; and through the loopback bridge, as the page calls them,
// `agentGlob` of those 300 files (beside `rg --files --glob` started from here without our
// runner, its peer), `zulkGitHistory` of a 20-commit repository and `zulkGitDiffText` of one
// changed file. The crowd is made by a keeper this benchmark forks before it keeps any child of
// its own, so none of it is this process's descendant; it is started and ended again for each
// round, and ends with the benchmark. Rounds alternate which state comes first; each figure is
// the median over the rounds of each round's median of a few calls.
//
//   cmake --build build -j4 --target child_end_bench && build/bench/child_end_bench [ROUNDS]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

#include "bench/support/must_run.hpp"
#include "bench/support/served_bridge.hpp"
#include "bench/support/timing.hpp"
#include "json/json.hpp"
#include "platform/process/child_process.hpp"
#include "tests/support/process_crowd.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using halcyra::json::Json;
using halcyra::platform::ChildOptions;

constexpr int kCrowd = 3000;
constexpr int kCallsPerRound = 7;

using halcyra::bench::must_run;

// 300 files in 10 folders, a 20-commit repository with one file changed since, and the
// program's commands behind a loopback bridge; all removed at exit.
struct Fixture {
  fs::path dir, files, repo;
  std::unique_ptr<halcyra::bench::ServedBridge> served;
  std::unique_ptr<httplib::Client> client;
  Fixture() {
    char pattern[] = "/tmp/halcyra-child-end-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    files = dir / "files";
    for (int i = 0; i < 10; ++i) {
      fs::create_directories(files / ("d" + std::to_string(i)));
      for (int j = 0; j < 30; ++j)
        std::ofstream(files / ("d" + std::to_string(i)) / ("f" + std::to_string(j) + ".txt")) << j << "\n";
    }
    repo = dir / "repo";
    fs::create_directories(repo);
    must_run({"git", "init", "-q"}, repo);
    must_run({"git", "config", "gc.auto", "0"}, repo);
    for (int i = 0; i < 20; ++i) {
      std::ofstream(repo / "notes.txt", std::ios::app) << "line " << i << "\n";
      must_run({"git", "add", "-A"}, repo);
      must_run({"git", "commit", "-qm", "commit " + std::to_string(i)}, repo);
    }
    std::ofstream(repo / "notes.txt", std::ios::app) << "changed\n";
    ::setenv("HALCYRA_RESOURCE_DIR", BENCH_RESOURCE_DIR, 1);  // where the packaged ripgrep lies
    served = std::make_unique<halcyra::bench::ServedBridge>(dir / "data");
    client = std::make_unique<httplib::Client>("127.0.0.1", served->bridge().port());
    client->set_read_timeout(60, 0);
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
  }
  ~Fixture() {
    client.reset();
    served.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // One call over the bridge; its reply's body, or an exception.
  std::string call(const std::string& command, const Json& args) {
    const httplib::Headers headers{{"Authorization", "Bearer " + served->bridge().token()}};
    auto reply = client->Post(("/invoke/" + command).c_str(), headers, args.dump(), "application/json");
    if (!reply || reply->status != 200)
      throw std::runtime_error(command + " failed: " + (reply ? reply->body : "no reply"));
    return reply->body;
  }
};

// The peer: the program started by posix_spawnp, its output read to its end, then waited for.
void run_peer(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  char buffer[65536];
  while (::read(out[0], buffer, sizeof buffer) > 0) {
  }
  ::close(out[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
}

struct Case {
  const char* name;
  std::function<void()> work;
  std::vector<double> machine, crowd;  // one median per round, in seconds
};

}  // namespace

int main(int argc, char** argv) {
  halcyra::testing::ProcessCrowd crowd;  // before any child of this process's own
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  Fixture f;
  const std::string glob = "**/*.txt";
  const std::vector<std::string> rg_files = {"rg", "--files", "--glob", glob, "--sort=modified",
                                             "--no-ignore", "--hidden", f.files.string()};
  std::vector<Case> cases;
  auto add = [&cases](const char* name, std::function<void()> work) {
    cases.push_back(Case{name, std::move(work), {}, {}});
  };
  add("run `true` to its end", [] {
                     ChildOptions o;
                     o.argv = {"true"};
                     halcyra::platform::run_child_to_end(o, std::nullopt);
                   });
  add("a run ended at its 20 ms limit", [] {
                     ChildOptions o;
                     o.argv = {"sleep", "30"};
                     halcyra::platform::run_child_to_end(o, std::nullopt, std::chrono::milliseconds(20));
                   });
  add("run `rg --files --glob` (300 files)", [&] {
                     ChildOptions o;
                     o.argv = rg_files;
                     halcyra::platform::run_child_to_end(o, std::nullopt);
                   });
  add("agentGlob of 300 files (bridge)", [&] {
                     f.call("agentGlob", {{"pattern", glob}, {"searchPath", f.files.string()}});
                   });
  add("peer: `rg --files --glob` (posix_spawn)", [&] { run_peer(rg_files); });
  add("zulkGitHistory, 20 commits (bridge)", [&] {
                     f.call("zulkGitHistory", {{"repoPath", f.repo.string()}, {"query", Json::object()}});
                   });
  add("zulkGitDiffText of one file (bridge)", [&] {
                     f.call("zulkGitDiffText", {{"repoPath", f.repo.string()},
                                                {"request", {{"path", "notes.txt"}, {"mode", "unstaged"}}}});
                   });
  for (Case& c : cases) c.work();  // warmed once, and a failing call stops here
  std::fprintf(stderr, "agentGlob: %.200s\nzulkGitHistory: %.200s\nzulkGitDiffText: %.200s\n",
               f.call("agentGlob", {{"pattern", glob}, {"searchPath", f.files.string()}}).c_str(),
               f.call("zulkGitHistory", {{"repoPath", f.repo.string()}, {"query", Json::object()}}).c_str(),
               f.call("zulkGitDiffText", {{"repoPath", f.repo.string()},
                                          {"request", {{"path", "notes.txt"}, {"mode", "unstaged"}}}})
                   .c_str());
  for (int round = 0; round < rounds; ++round) {
    for (int half = 0; half < 2; ++half) {
      const bool crowded = (round + half) % 2 == 1;
      if (crowded) crowd.grow(kCrowd);
      for (Case& c : cases) {
        std::vector<double> calls;
        for (int i = 0; i < kCallsPerRound; ++i) calls.push_back(halcyra::bench::seconds_of(c.work));
        (crowded ? c.crowd : c.machine).push_back(halcyra::bench::median(calls));
      }
      if (crowded) crowd.clear();
    }
    std::fprintf(stderr, "round %d of %d\n", round + 1, rounds);
  }
  double load[3] = {};
  if (std::FILE* in = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(in, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(in);
  }
  std::printf("%s\nmedians of %d rounds of %d calls each, load %.1f; crowd: %d unrelated sleeping "
              "processes\n\n",
              halcyra::platform::containment_description().c_str(), rounds, kCallsPerRound, load[0],
              kCrowd);
  std::printf("%-42s %12s %12s %8s\n", "case", "machine", "+3,000", "ratio");
  double glob_machine = 0, glob_crowd = 0, peer_machine = 0, peer_crowd = 0;
  for (Case& c : cases) {
    const double m = halcyra::bench::median(c.machine) * 1e3;
    const double w = halcyra::bench::median(c.crowd) * 1e3;
    std::printf("%-42s %9.2f ms %9.2f ms %7.2fx\n", c.name, m, w, w / m);
    if (std::string(c.name).starts_with("agentGlob")) glob_machine = m, glob_crowd = w;
    if (std::string(c.name).starts_with("peer")) peer_machine = m, peer_crowd = w;
  }
  if (peer_machine > 0 && peer_crowd > 0)
    std::printf("\nratio agentGlob / rg --files --glob: %.2fx (machine), %.2fx (+3,000)\n",
                glob_machine / peer_machine, glob_crowd / peer_crowd);
  return 0;
}
