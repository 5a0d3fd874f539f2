// The reference listing (zulkGitRefs's work: the three repository checks, one for-each-ref
// run and the parsing) against that for-each-ref run alone through the same runner, on a
// repository of 20,000 branches and 20,000 tags (half of them annotated), with 1,000
// remote-tracking branches and 200 branches tracking one of them. The repository is
// generated once per run with git fast-import and removed at the end.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench/support/generated_repository.hpp"
#include "bench/support/interleaved_main.hpp"
#include "features/zulk_git/suite/refs.hpp"

namespace {

using namespace halcyra;
namespace fs = std::filesystem;

constexpr int kBranches = 20000;
constexpr int kTags = 20000;
constexpr int kCommits = 100;

std::string data_block(const std::string& text) {
  return "data " + std::to_string(text.size()) + "\n" + text + "\n";
}

const fs::path& refs_repository() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "halcyra-git-refs-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    fs::path dir = fs::canonical(pattern);
    bench::run_git(dir, {"init", "-q", "-b", "main"});
    // A line of commits, each changing one file; branches and tags point along it.
    std::string stream;
    for (int c = 0; c < kCommits; ++c) {
      std::string content = "revision " + std::to_string(c) + "\n";
      stream += "commit refs/heads/main\nmark :" + std::to_string(c + 1) +
                "\ncommitter Bench <bench@example.com> " + std::to_string(1700000000 + c * 60) +
                " +0000\n" + data_block("commit number " + std::to_string(c)) +
                (c > 0 ? "from :" + std::to_string(c) + "\n" : "") + "M 100644 inline file" +
                std::to_string(c % 10) + ".txt\n" + data_block(content) + "\n";
    }
    for (int b = 0; b < kBranches; ++b)
      stream += "reset refs/heads/branch/" + std::to_string(b) + "\nfrom :" +
                std::to_string(b % kCommits + 1) + "\n\n";
    for (int r = 0; r < 1000; ++r)
      stream += "reset refs/remotes/origin/branch/" + std::to_string(r) + "\nfrom :" +
                std::to_string((r + 7) % kCommits + 1) + "\n\n";
    for (int t = 0; t < kTags; ++t) {
      const std::string mark = ":" + std::to_string(t % kCommits + 1);
      if (t % 2 == 0) {
        stream += "tag v" + std::to_string(t) + "\nfrom " + mark +
                  "\ntagger Bench <bench@example.com> " + std::to_string(1700000000 + t) +
                  " +0000\n" + data_block("release " + std::to_string(t));
      } else {
        stream += "reset refs/tags/light" + std::to_string(t) + "\nfrom " + mark + "\n\n";
      }
    }
    bench::run_git(dir, {"fast-import", "--quiet"}, stream);
    std::string config;
    config += "[remote \"origin\"]\n\turl = /nowhere\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n";
    for (int b = 0; b < 200; ++b)
      config += "[branch \"branch/" + std::to_string(b) + "\"]\n\tremote = origin\n\tmerge = "
                "refs/heads/branch/" + std::to_string(b) + "\n";
    std::ofstream(dir / ".git/config", std::ios::app) << config;
    bench::run_git(dir, {"reset", "-q", "--hard", "main"});
    bench::run_git(dir, {"pack-refs", "--all"});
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

void BM_ForEachRefAlone(benchmark::State& state) {
  const fs::path& root = refs_repository();
  for (auto _ : state) {
    auto output = zulk_git::suite::run_git_command(
        root, {"for-each-ref", zulk_git::suite::kRefListFormat, "refs/heads", "refs/remotes",
               "refs/tags"});
    if (!output.success) state.SkipWithError("for-each-ref failed");
    benchmark::DoNotOptimize(output);
  }
}

void BM_RefsCommand(benchmark::State& state) {
  const std::string root = refs_repository().string();
  std::size_t refs = 0;
  for (auto _ : state) {
    auto listing = zulk_git::suite::git_refs(root);
    refs = listing.local.size() + listing.remote.size() + listing.tags.size();
    benchmark::DoNotOptimize(listing);
  }
  state.counters["refs"] = static_cast<double>(refs);
}

BENCHMARK(BM_ForEachRefAlone)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_RefsCommand)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  refs_repository();  // made once, before any timing
  return halcyra::bench::run_interleaved(argc, argv);
}
