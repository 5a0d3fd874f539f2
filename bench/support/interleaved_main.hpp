// A benchmark main whose defaults suit a shared machine: repetitions run in random interleaved
// order and only their aggregates (mean, median, spread) are reported. Arguments given on the
// command line come after the defaults and so replace them. Pairs of benchmarks named in
// `ratios` (ours, then its peer: function names as registered, or the whole names the report
// shows, such as "Walk/8/real_time") get one more line each at the
// end: the ratio of their median real times, both taken in this one interleaved run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace halcyra::bench {

// The console report, remembering the median real time of each benchmark.
class MedianKeeper : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        medians[run.run_name.str()] = run.GetAdjustedRealTime();
      }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

using RatioPairs = std::vector<std::pair<std::string, std::string>>;

inline int run_interleaved(int argc, char** argv, int repetitions = 10,
                           const RatioPairs& ratios = {}) {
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
  MedianKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [ours, peer] : ratios) {
    auto a = reporter.medians.find(ours);
    auto b = reporter.medians.find(peer);
    if (a != reporter.medians.end() && b != reporter.medians.end() && b->second > 0)
      std::printf("ratio %s / %s = %.2fx (medians)\n", ours.c_str(), peer.c_str(),
                  a->second / b->second);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace halcyra::bench
