// A benchmark main whose defaults suit a shared machine: repetitions run in random interleaved
// order and only their aggregates (mean, median, spread) are reported. Arguments given on the
// command line come after the defaults and so replace them.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace halcyra::bench {

inline int run_interleaved(int argc, char** argv, int repetitions = 10) {
  std::vector<std::string> words = {argc > 0 ? argv[0] : "bench",
                                    "--benchmark_enable_random_interleaving=true",
                                    "--benchmark_repetitions=" + std::to_string(repetitions),
                                    "--benchmark_report_aggregates_only=true"};
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace halcyra::bench
