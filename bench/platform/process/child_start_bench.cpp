// What containment costs a program's start: the same short run (a program that ends at once,
// `git --version`, a ripgrep search of a small folder) contained, as every caller starts it, and
// not contained, interleaved in one process that holds a few hundred megabytes, as the back end
// does; the ratio of the medians is printed per pair.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/interleaved_main.hpp"
#include "platform/process/child_process.hpp"

namespace {

using halcyra::platform::ChildOptions;

// Memory of the process's own, touched, so a start that copied the parent would show it.
struct Ballast {
  Ballast() : bytes(new char[kSize]) { std::memset(bytes.get(), 1, kSize); }
  static constexpr std::size_t kSize = 256u << 20;
  std::unique_ptr<char[]> bytes;
};

void run(benchmark::State& state, std::vector<std::string> argv, bool contain) {
  static Ballast ballast;
  ChildOptions options;
  options.argv = std::move(argv);
  options.contain = contain;
  for (auto _ : state) {
    auto result = halcyra::platform::run_child_to_end(options, std::nullopt);
    if (result.exit_code > 1) state.SkipWithError("the program failed");
  }
}

void TrueContained(benchmark::State& s) { run(s, {"true"}, true); }
void TruePlain(benchmark::State& s) { run(s, {"true"}, false); }
void GitContained(benchmark::State& s) { run(s, {"git", "--version"}, true); }
void GitPlain(benchmark::State& s) { run(s, {"git", "--version"}, false); }
void SearchContained(benchmark::State& s) { run(s, {"rg", "-F", "no such text here", "/usr/include/linux"}, true); }
void SearchPlain(benchmark::State& s) { run(s, {"rg", "-F", "no such text here", "/usr/include/linux"}, false); }

BENCHMARK(TrueContained)->UseRealTime()->MinTime(1.0);
BENCHMARK(TruePlain)->UseRealTime()->MinTime(1.0);
BENCHMARK(GitContained)->UseRealTime()->MinTime(1.0);
BENCHMARK(GitPlain)->UseRealTime()->MinTime(1.0);
BENCHMARK(SearchContained)->UseRealTime()->MinTime(1.0);
BENCHMARK(SearchPlain)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  return halcyra::bench::run_interleaved(argc, argv, 10,
                                         {{"TrueContained", "TruePlain"},
                                          {"GitContained", "GitPlain"},
                                          {"SearchContained", "SearchPlain"}});
}
