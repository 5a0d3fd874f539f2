// The first history page of a 100,000-commit repository, as the command answers it, against
// `git log --date-order -n101` in the same format on the same repository: the same order and
// the same 101 commits. The repository is generated here, once per run, in a temporary folder
// with git fast-import: a linear history, each commit changing one of 1,000 files. It never gets
// a commit-graph (as a fresh clone), since the page writes one only after answering and only
// for the command, so every repetition is the cold first view. A clone with a commit-graph
// times the later views the same way. Plain `git log -n101` (no ordering option, the least git
// does for 101 commits) is shown for reference. The pairs run interleaved; the ratios are
// printed at the end.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench/support/generated_repository.hpp"
#include "bench/support/interleaved_main.hpp"
#include "bench/support/removed_at_exit.hpp"
#include "platform/process/child_process.hpp"
#include "features/zulk_git/suite/history.hpp"

namespace {

using namespace halcyra;
namespace fs = std::filesystem;

constexpr int kCommits = 100000;

using bench::run_git;

const fs::path& history_repository() {
  static const bench::RemovedAtExit root([] {
    std::string pattern = (fs::temp_directory_path() / "halcyra-history-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    fs::path dir = fs::canonical(pattern);
    run_git(dir, {"init", "-q", "-b", "main"});
    std::string stream;
    stream.reserve(24 * 1024 * 1024);
    for (int i = 0; i < kCommits; ++i) {
      const std::string message = "change " + std::to_string(i) + ": keep the history long";
      const std::string content = "revision " + std::to_string(i) + "\n";
      stream += "commit refs/heads/main\nauthor Bench <bench@example.com> " +
                std::to_string(1600000000 + i) + " +0000\ncommitter Bench <bench@example.com> " +
                std::to_string(1600000000 + i) + " +0000\ndata " +
                std::to_string(message.size()) + "\n" + message + "\n";
      stream += "M 100644 inline file" + std::to_string(i % 1000) + ".txt\ndata " +
                std::to_string(content.size()) + "\n" + content + "\n";
    }
    run_git(dir, {"fast-import", "--quiet"}, stream);
    run_git(dir, {"reset", "-q", "--hard", "main"});
    run_git(dir, {"log", "-1"});  // warm the object store
    return dir;
  }());
  return root.path();
}

// A clone of the repository with a commit-graph, as the page leaves one behind.
const fs::path& graphed_repository() {
  static const bench::RemovedAtExit root([] {
    fs::path dir = history_repository().string() + "-graphed";
    run_git(history_repository().parent_path(),
            {"clone", "-q", "--no-hardlinks", history_repository().string(), dir.string()});
    zulk_git::suite::write_commit_graph(dir);
    if (!fs::exists(dir / ".git/objects/info/commit-graphs/commit-graph-chain"))
      throw std::runtime_error("no commit-graph written");
    return dir;
  }());
  return root.path();
}

void date_order_log(benchmark::State& state, const fs::path& root) {
  zulk_git::suite::GitArgs args = {"log", "-z", zulk_git::suite::kCommitLogFormat, "--date-order",
                                   "-n101", "HEAD", "--"};
  for (auto _ : state) {
    auto output = zulk_git::suite::run_git_command(root, args);
    benchmark::DoNotOptimize(output);
  }
}

void history_page(benchmark::State& state, const fs::path& root) {
  std::size_t commits = 0;
  for (auto _ : state) {
    auto page = zulk_git::suite::git_history(root.string(), {});
    commits = page.commits.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["commits"] = static_cast<double>(commits);
}

// git log alone, through the back end's runner, with the arguments the page runs.
void BM_GitLogAlone(benchmark::State& state) {
  const fs::path& root = history_repository();
  zulk_git::suite::GitArgs args = {"log", "-z", zulk_git::suite::kCommitLogFormat};
  auto page_args = zulk_git::suite::history_log_args(root, {}, true);
  args.insert(args.end(), page_args.begin(), page_args.end());
  for (auto _ : state) {
    auto output = zulk_git::suite::run_git_command(root, args);
    benchmark::DoNotOptimize(output);
  }
}

// The peer: git log in the page's order, the same format and count, without a commit-graph.
void BM_DateOrderGitLog(benchmark::State& state) { date_order_log(state, history_repository()); }
// The same with a commit-graph.
void BM_DateOrderGitLogWithGraph(benchmark::State& state) {
  date_order_log(state, graphed_repository());
}

// Plain git log of the same 101 commits, in the same format, no ordering option: for reference.
void BM_PlainGitLog(benchmark::State& state) {
  const fs::path& root = history_repository();
  zulk_git::suite::GitArgs args = {"log", "-z", zulk_git::suite::kCommitLogFormat, "-n101", "HEAD",
                                   "--"};
  for (auto _ : state) {
    auto output = zulk_git::suite::run_git_command(root, args);
    benchmark::DoNotOptimize(output);
  }
}

// The whole command job: repository resolution, the HEAD probe, git log and the parsing; the
// first view of a repository without a commit-graph.
void BM_HistoryFirstPage(benchmark::State& state) { history_page(state, history_repository()); }
// The same once the graph is there.
void BM_HistoryPageWithGraph(benchmark::State& state) { history_page(state, graphed_repository()); }

BENCHMARK(BM_GitLogAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_PlainGitLog)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_HistoryFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_DateOrderGitLog)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_HistoryPageWithGraph)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_DateOrderGitLogWithGraph)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  return halcyra::bench::run_interleaved(argc, argv, 10,
                                         {{"BM_HistoryFirstPage", "BM_DateOrderGitLog"},
                                          {"BM_HistoryPageWithGraph", "BM_DateOrderGitLogWithGraph"},
                                          {"BM_GitLogAlone", "BM_DateOrderGitLog"}});
}
