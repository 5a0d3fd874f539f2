// The quick status against the git status run it makes, on a repository of 100,000 tracked
// files with 1,000 of them changed, and a warm status answered from the 250 ms cache. The
// repository is generated here, once per run, in a temporary folder (git fast-import, then
// a checkout), and removed when the program ends.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/child_process.hpp"
#include "zulk_git/internal/status_cache.hpp"
#include "zulk_git/ops/status.hpp"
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
  if (result.exit_code != 0) throw std::runtime_error("git " + args[0] + ": " + result.stderr_bytes);
  return result.stdout_bytes;
}

std::string file_path(int i) {
  return "dir" + std::to_string(i / 1000) + "/sub " + std::to_string(i / 100 % 10) + "/file" +
         std::to_string(i) + ".txt";
}

const fs::path& repository() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "halcyra-git-quick-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    fs::path dir = fs::canonical(pattern);
    git(dir, {"init", "-q", "-b", "main"});
    std::string stream;
    stream.reserve(12 * 1024 * 1024);
    for (int i = 0; i < kFiles; ++i) {
      std::string content = "content of file " + std::to_string(i) + "\n";
      stream += "blob\nmark :" + std::to_string(i + 1) + "\ndata " +
                std::to_string(content.size()) + "\n" + content + "\n";
    }
    const std::string message = "generated";
    stream += "commit refs/heads/main\ncommitter Bench <bench@example.com> 1700000000 +0000\ndata " +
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
  static const struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  } cleanup;
  return root;
}

void BM_GitStatusPorcelainZAlone(benchmark::State& state) {
  const fs::path& root = repository();
  for (auto _ : state) {
    auto output = zulk_git::run_git_command(
        root, {"status", "--porcelain", "-z", "--untracked-files=all"});
    benchmark::DoNotOptimize(output);
  }
}

// What zulkGitStatus does on a miss: the repository checks, the status run, the parse, the
// cache store and the JSON reply.
void BM_QuickStatusCold(benchmark::State& state) {
  const std::string root = repository().string();
  std::size_t changes = 0;
  for (auto _ : state) {
    auto result = zulk_git::quick::collect_status(root, zulk_git::quick::now_ms());
    changes = result.changes.size();
    std::string reply = json::dump(json::encode(result));
    benchmark::DoNotOptimize(reply);
  }
  state.counters["changes"] = static_cast<double>(changes);
  zulk_git::status_cache_remove(root);
}

// What zulkGitStatus does on a hit: the cache lookup and copy, and the JSON reply.
void BM_QuickStatusWarm(benchmark::State& state) {
  const std::string root = repository().string();
  // Stamped ahead of the clock so that the entry stays fresh for the whole measurement.
  auto fresh = zulk_git::quick::collect_status(root, zulk_git::quick::now_ms() + 3'600'000);
  std::size_t changes = 0;
  for (auto _ : state) {
    auto hit = zulk_git::quick::cached_status(root, zulk_git::quick::now_ms());
    if (!hit) {
      state.SkipWithError("cache miss");
      break;
    }
    changes = hit->changes.size();
    std::string reply = json::dump(json::encode(*hit));
    benchmark::DoNotOptimize(reply);
  }
  state.counters["changes"] = static_cast<double>(changes);
  zulk_git::status_cache_remove(root);
}

// The parts of a hit: the cache lookup and copy alone, and with the JSON value built.
void BM_QuickStatusWarmParts(benchmark::State& state) {
  const std::string root = repository().string();
  auto fresh = zulk_git::quick::collect_status(root, zulk_git::quick::now_ms() + 3'600'000);
  for (auto _ : state) {
    auto hit = zulk_git::quick::cached_status(root, zulk_git::quick::now_ms());
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(hit);
    } else {
      json::Json value = json::encode(*hit);
      benchmark::DoNotOptimize(value);
    }
  }
  zulk_git::status_cache_remove(root);
}

BENCHMARK(BM_GitStatusPorcelainZAlone)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_QuickStatusCold)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_QuickStatusWarm)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_QuickStatusWarmParts)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
