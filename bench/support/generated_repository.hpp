// A git repository of 100,000 tracked files with 1,000 of them changed, generated once per
// benchmark run in a temporary folder (git fast-import, then a checkout) and removed when the
// program ends. Some folder names hold a blank, as real trees do.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/removed_at_exit.hpp"
#include "platform/process/child_process.hpp"
#include "features/zulk_git/suite/runner.hpp"

namespace halcyra::bench {

inline constexpr int kRepositoryFiles = 100000;
inline constexpr int kRepositoryChanged = 1000;

inline std::string run_git(const std::filesystem::path& root, std::vector<std::string> args,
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

inline std::string generated_file_path(int i) {
  return "dir" + std::to_string(i / 1000) + "/sub " + std::to_string(i / 100 % 10) + "/file" +
         std::to_string(i) + ".txt";
}

inline const std::filesystem::path& generated_repository() {
  namespace fs = std::filesystem;
  static const RemovedAtExit root([] {
    std::string pattern = (fs::temp_directory_path() / "halcyra-git-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    fs::path dir = fs::canonical(pattern);
    run_git(dir, {"init", "-q", "-b", "main"});
    std::string stream;
    stream.reserve(12 * 1024 * 1024);
    for (int i = 0; i < kRepositoryFiles; ++i) {
      std::string content = "content of file " + std::to_string(i) + "\n";
      stream += "blob\nmark :" + std::to_string(i + 1) + "\ndata " +
                std::to_string(content.size()) + "\n" + content + "\n";
    }
    const std::string message = "generated";
    stream +=
        "commit refs/heads/main\ncommitter Bench <bench@example.com> 1700000000 +0000\ndata " +
        std::to_string(message.size()) + "\n" + message + "\n";
    for (int i = 0; i < kRepositoryFiles; ++i)
      stream += "M 100644 :" + std::to_string(i + 1) + " " + generated_file_path(i) + "\n";
    stream += "\n";
    run_git(dir, {"fast-import", "--quiet"}, stream);
    run_git(dir, {"reset", "-q", "--hard", "main"});
    for (int i = 0; i < kRepositoryChanged; ++i)
      std::ofstream(dir / generated_file_path(i * (kRepositoryFiles / kRepositoryChanged)),
                    std::ios::app)
          << "changed\n";
    run_git(dir, {"status", "--porcelain"});  // warm the index and the file-system caches
    return dir;
  }());
  return root.path();
}

// The body of a benchmark that times one run of git with args in the generated repository,
// through the back end's git runner: the floor the commands built on that run stand on.
inline void time_git_run(benchmark::State& state, const zulk_git::suite::GitArgs& args) {
  const std::filesystem::path& root = generated_repository();
  for (auto _ : state) {
    auto output = zulk_git::suite::run_git_command(root, args);
    benchmark::DoNotOptimize(output);
  }
}

}  // namespace halcyra::bench
