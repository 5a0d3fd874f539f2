// The file finder over a large tree against `rg --files | fzf --filter`, and content search
// over a large corpus against the same ripgrep with the same arguments killed at the same
// 100th match, in one run: a rare pattern (one line in 2,000) and a frequent one (most lines),
// both with the command's default options (case-insensitive literal text, the first 100
// results). Wall time throughout: the work is the child's. Repetitions run interleaved; the
// ratios of the medians are printed at the end.
// Also: how soon a runaway regular expression gives up on a line.
//
// Sizes: HALCYRA_BENCH_FILES (default 200000 files) and HALCYRA_BENCH_CORPUS_MB (default
// 1024). The fixtures are made once in a temporary folder and removed at exit.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string_view>

#include "features/search/ripgrep.hpp"
#include "bench/support/interleaved_main.hpp"
#include "features/search/work.hpp"
#include "util/error.hpp"
#include "util/regex.hpp"

namespace fs = std::filesystem;
using namespace halcyra::search;

namespace {

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : fallback;
}

const char* kWords[] = {"alpha",  "beta",  "gamma", "delta", "river",  "stone",  "cloud",  "paper",
                        "quick",  "brown", "lazy",  "fox",   "signal", "vector", "table",  "queue",
                        "render", "parse", "index", "cache", "server", "client", "widget", "model"};

struct Fixture {
  fs::path base;
  fs::path tree;
  fs::path corpus;
  Fixture() {
    char pattern[] = "/tmp/halcyra-search-bench-XXXXXX";
    base = ::mkdtemp(pattern);
    tree = base / "tree";
    corpus = base / "corpus";
    make_tree(env_number("HALCYRA_BENCH_FILES", 200000));
    make_corpus(env_number("HALCYRA_BENCH_CORPUS_MB", 1024));
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  void make_tree(long files) {
    std::mt19937 rng(7);
    const char* exts[] = {".ts", ".tsx", ".rs", ".md", ".json", ".cpp", ".hpp", ".py"};
    for (long i = 0; i < files; ++i) {
      std::string dir = std::string(kWords[rng() % 24]) + "/" + kWords[rng() % 24] + "/" +
                        kWords[rng() % 24] + std::to_string(i % 97);
      std::string name = std::string(kWords[rng() % 24]) + "_" + kWords[rng() % 24] +
                         std::to_string(i) + exts[rng() % 8];
      fs::create_directories(tree / dir);
      std::ofstream(tree / dir / name);
    }
  }
  void make_corpus(long megabytes) {
    std::mt19937 rng(11);
    fs::create_directories(corpus);
    const long per_file = 4 << 20;
    long total = megabytes << 20;
    for (long written = 0, n = 0; written < total; ++n) {
      std::ofstream out(corpus / ("part" + std::to_string(n) + ".txt"), std::ios::binary);
      std::string line;
      long in_file = 0;
      while (in_file < per_file && written < total) {
        line.clear();
        int words = 6 + rng() % 10;
        for (int w = 0; w < words; ++w) {
          line += kWords[rng() % 24];
          line += ' ';
        }
        if (rng() % 2000 == 0) line += "needle_token ";
        line += '\n';
        out << line;
        in_file += static_cast<long>(line.size());
        written += static_cast<long>(line.size());
      }
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

RipgrepRuntimePaths paths() {
  return {BENCH_RESOURCE_DIR, std::nullopt, std::nullopt, std::nullopt};
}

std::string shell(const std::string& command) {
  ProcessOutput out = run_in_folder("/bin/sh", {"-c", command}, fs::current_path());
  return out.stdout_text;
}

constexpr const char* kQuery = "rivqueidx";

void BM_FileSearch_Ours(benchmark::State& state) {
  auto& f = fixture();
  std::size_t hits = 0;
  for (auto _ : state) {
    try {
      hits = ripgrep_list_files(f.tree, kQuery, std::nullopt, 50, {}, {}, paths()).size();
    } catch (const halcyra::util::Error& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_FileSearch_RgFzf(benchmark::State& state) {
  auto& f = fixture();
  std::string out;
  for (auto _ : state)
    out = shell("cd '" + f.tree.string() + "' && rg --files --hidden --no-ignore | fzf --filter '" +
                kQuery + "' | head -n 50");
  // How many of fzf's first 50 are among ours.
  std::set<std::string> mine;
  try {
    for (const auto& h : ripgrep_list_files(f.tree, kQuery, std::nullopt, 50, {}, {}, paths()))
      mine.insert(h.relative_path);
  } catch (const halcyra::util::Error&) {
    // No hits of ours to compare with.
  }
  std::istringstream lines(out);
  std::string line;
  int same = 0, total = 0;
  while (std::getline(lines, line)) {
    ++total;
    same += mine.count(line) ? 1 : 0;
  }
  state.counters["fzf_top"] = total;
  state.counters["shared_with_ours"] = same;
}

// The content search command's work with its default options.
void content_search_ours(benchmark::State& state, const char* text) {
  auto& f = fixture();
  ContentSearchOptions options;  // the defaults of fileSearchSearchContent
  options.text = text;
  options.limit = 100;
  std::size_t hits = 0;
  for (auto _ : state) {
    try {
      auto found = run_ripgrep_content_search(f.corpus, options, paths());
      hits = found.size();
      benchmark::DoNotOptimize(found);
    } catch (const halcyra::util::Error& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  state.counters["hits"] = static_cast<double>(hits);
}

// ripgrep with the same arguments (the command's own, exclusion globs included), its JSON
// read to the end: not the same work, for reference.
void content_search_rg_alone(benchmark::State& state, const char* text) {
  auto& f = fixture();
  ContentSearchOptions options;
  options.text = text;
  const std::vector<std::string> args = ripgrep_content_search_args(options);
  std::size_t bytes = 0;
  for (auto _ : state) {
    ProcessOutput out = run_in_folder(resolve_ripgrep_binary(paths()), args, f.corpus);
    bytes = out.stdout_text.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

// The equal-work peer: the same ripgrep with the same arguments, stopped the same way: its
// lines read as they come and only the match events counted; at the 100th ripgrep is killed.
void content_search_rg_stopped(benchmark::State& state, const char* text) {
  auto& f = fixture();
  ContentSearchOptions options;
  options.text = text;
  const std::vector<std::string> args = ripgrep_content_search_args(options);
  constexpr std::string_view kMatch = "{\"type\":\"match\"";
  std::size_t matches = 0;
  for (auto _ : state) {
    matches = 0;
    run_lines_in_folder(resolve_ripgrep_binary(paths()), args, f.corpus,
                        [&](std::string_view line) {
                          if (line.substr(0, kMatch.size()) == kMatch) ++matches;
                          return matches < 100;
                        });
  }
  state.counters["hits"] = static_cast<double>(matches);
}

constexpr const char* kRare = "needle_token";  // one line in 2,000
constexpr const char* kFrequent = "river";     // most lines

void BM_ContentSearch_Rare_Ours(benchmark::State& state) { content_search_ours(state, kRare); }
void BM_ContentSearch_Rare_RgJsonAlone(benchmark::State& state) {
  content_search_rg_alone(state, kRare);
}
void BM_ContentSearch_Rare_RgJsonStopped(benchmark::State& state) {
  content_search_rg_stopped(state, kRare);
}
void BM_ContentSearch_Frequent_RgJsonStopped(benchmark::State& state) {
  content_search_rg_stopped(state, kFrequent);
}
void BM_ContentSearch_Frequent_Ours(benchmark::State& state) {
  content_search_ours(state, kFrequent);
}
void BM_ContentSearch_Frequent_RgJsonAlone(benchmark::State& state) {
  content_search_rg_alone(state, kFrequent);
}

// A pattern that backtracks without end, over a line it cannot match: the bounded matcher
// gives up (and the search fails with its text) instead of running for seconds per line.
void BM_RunawayPatternFailsFast(benchmark::State& state) {
  const halcyra::util::Regex regex("(a+)+$");
  const std::string line = std::string(28, 'a') + "!";
  std::size_t failures = 0;
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(regex.find(line));
    } catch (const halcyra::util::Error&) {
      ++failures;
    }
  }
  state.counters["failed"] = static_cast<double>(failures == static_cast<std::size_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_RunawayPatternFailsFast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileSearch_Ours)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FileSearch_RgFzf)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ContentSearch_Rare_Ours)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ContentSearch_Rare_RgJsonAlone)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(BM_ContentSearch_Rare_RgJsonStopped)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(BM_ContentSearch_Frequent_Ours)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(BM_ContentSearch_Frequent_RgJsonAlone)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

BENCHMARK(BM_ContentSearch_Frequent_RgJsonStopped)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

int main(int argc, char** argv) {
  fixture();  // made once, before any timing
  return halcyra::bench::run_interleaved(
      argc, argv, 10,
      {{"BM_ContentSearch_Rare_Ours", "BM_ContentSearch_Rare_RgJsonStopped"},
       {"BM_ContentSearch_Frequent_Ours", "BM_ContentSearch_Frequent_RgJsonStopped"},
       {"BM_FileSearch_Ours", "BM_FileSearch_RgFzf"}});
}
