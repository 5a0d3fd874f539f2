// The repository overview against the git status run it makes, on a repository of 100,000
// tracked files with 1,000 of them changed. The repository is generated here, once per
// run, in a temporary folder (git fast-import, then a checkout).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/child_process.hpp"
#include "zulk_git/suite/overview.hpp"
#include "zulk_git/suite/runner.hpp"

namespace {

namespace fs = std::filesystem;
using namespace halcyra;

constexpr int kFiles = 100000;
constexpr int kChanged = 1000;

std::string git(const fs::path& root, std::vector<std::string> args,
                const std::optional<std::string>& input = std::nullopt) {
  platform::ChildOptions options;
  options.argv = {"git"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = root;
  auto result = platform::run_child_to_end(options, input);
  if (result.exit_code != 0)
    throw std::runtime_error("git " + args[0] + ": " + result.stderr_bytes);
  return result.stdout_bytes;
}

std::string file_path(int i) {
  return "dir" + std::to_string(i / 1000) + "/sub" + std::to_string(i / 100 % 10) + "/file" +
         std::to_string(i) + ".txt";
}

const fs::path& repository() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "halcyra-git-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    fs::path dir = pattern;
    git(dir, {"init", "-q", "-b", "main"});
    // One commit of 100,000 files, each with content of its own.
    std::string stream;
    stream.reserve(12 * 1024 * 1024);
    for (int i = 0; i < kFiles; ++i) {
      std::string content = "content of file " + std::to_string(i) + "\n";
      stream += "blob\nmark :" + std::to_string(i + 1) + "\ndata " +
                std::to_string(content.size()) + "\n" + content + "\n";
    }
    const std::string message = "generated";
    stream +=
        "commit refs/heads/main\ncommitter Bench <bench@example.com> 1700000000 +0000\ndata " +
        std::to_string(message.size()) + "\n" + message + "\n";
    for (int i = 0; i < kFiles; ++i)
      stream += "M 100644 :" + std::to_string(i + 1) + " " + file_path(i) + "\n";
    stream += "\n";
    git(dir, {"fast-import", "--quiet"}, stream);
    git(dir, {"reset", "-q", "--hard", "main"});
    for (int i = 0; i < kChanged; ++i)
      std::ofstream(dir / file_path(i * (kFiles / kChanged)), std::ios::app) << "changed\n";
    git(dir, {"status", "--porcelain"});  // warm the index and the file-system caches
    return dir;
  }();
  // Removes the generated repository when the program ends.
  static const struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  } cleanup;
  return root;
}

void BM_GitStatusAlone(benchmark::State& state) {
  const fs::path& root = repository();
  for (auto _ : state) {
    auto output =
        zulk_git::run_git_command(root, {"-c", "core.quotepath=false", "status", "--porcelain=v1",
                                         "-z", "--branch", "--untracked-files=all"});
    benchmark::DoNotOptimize(output);
  }
}

void BM_RepoOverview(benchmark::State& state) {
  const fs::path& root = repository();
  std::size_t entries = 0;
  for (auto _ : state) {
    auto overview = zulk_git::repo_overview(root.string());
    entries = overview.status.unstaged.size();
    benchmark::DoNotOptimize(overview);
  }
  state.counters["unstaged"] = static_cast<double>(entries);
}

BENCHMARK(BM_GitStatusAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_RepoOverview)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
