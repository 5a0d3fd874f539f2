// The agent's Grep over a large corpus against `rg --json` alone with the tool's own
// arguments, both called in process and as the page calls it (agentGrep over the loopback
// bridge), and the Read tool's whole read of a 50 MB text file (the streamed path plus the edit
// snapshot) against `cat FILE > /dev/null`, one call per repetition with its slowest tenth (p90).
// Repetitions run interleaved; the ratios of the medians are printed at the end.
//
// The peer reads ripgrep's JSON to its end because Grep does too: its reply counts every match
// and file (totalMatches, totalFiles), so it cannot stop after the page's matches.
// BM_Grep_RgJsonStopped (the output cut after the page's 250 matches, `grep -m 250 | cat`) shows
// what such a stop would save; it is not the same work.
//
// Size: HALCYRA_BENCH_CORPUS_MB (default 1024). Fixtures are made once in a temporary folder
// and removed at exit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <httplib.h>
#include <unistd.h>

#include "bench/support/interleaved_main.hpp"
#include "bench/support/served_bridge.hpp"
#include "features/agent_tools/grep_tool.hpp"
#include "json/json.hpp"
#include "features/agent_tools/read_tool.hpp"
#include "platform/process/child_process.hpp"
#include "features/search/ripgrep.hpp"

namespace fs = std::filesystem;
using namespace halcyra::agent_tools;

namespace {

// One 4 MiB file's worth of text: numbered lines of prose, every 2000th with the needle. The
// corpus repeats it; the big file is made of it too.
std::string text_block() {
  std::string block;
  for (int i = 0; block.size() < (4u << 20); ++i) {
    block += "line " + std::to_string(i) + " of the corpus: render parse index cache server";
    if (i % 2000 == 1999) block += " needle_token";
    block += '\n';
  }
  return block;
}

struct Fixture {
  fs::path base;
  fs::path corpus;
  fs::path big_file;
  Fixture() {
    char pattern[] = "/tmp/halcyra-agent-tools-bench-XXXXXX";
    base = ::mkdtemp(pattern);
    corpus = base / "corpus";
    big_file = base / "big.txt";
    const char* size = std::getenv("HALCYRA_BENCH_CORPUS_MB");
    long megabytes = size && *size ? std::atol(size) : 1024;
    std::string block = text_block();
    fs::create_directories(corpus);
    for (long n = 0; n * 4 < megabytes; ++n)
      std::ofstream(corpus / ("part" + std::to_string(n) + ".txt"), std::ios::binary) << block;
    std::ofstream big(big_file, std::ios::binary);
    for (int n = 0; n < 12; ++n) big << block;  // 48 MiB, 50 MB
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The program's commands behind a loopback bridge over a throw-away data folder, made on first
// use and removed at exit.
struct Served {
  fs::path dir;
  std::unique_ptr<halcyra::bench::ServedBridge> served;
  Served() {
    char pattern[] = "/tmp/halcyra-agent-tools-bridge-XXXXXX";
    dir = ::mkdtemp(pattern);
    ::setenv("HALCYRA_RESOURCE_DIR", BENCH_RESOURCE_DIR, 1);  // where the packaged ripgrep lies
    served = std::make_unique<halcyra::bench::ServedBridge>(dir);
  }
  ~Served() {
    served.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Served& served() {
  static Served s;
  return s;
}

AgentGrepRequest grep_request() {
  AgentGrepRequest request;
  request.pattern = "needle_token";
  request.search_paths = {fixture().corpus.string()};
  request.output_mode = "content";
  request.resources_path = BENCH_RESOURCE_DIR;
  return request;
}

void BM_Grep_Ours(benchmark::State& state) {
  ReadStateMap states;
  auto request = grep_request();
  std::int64_t matches = 0;
  for (auto _ : state) matches = grep_search(states, request).total_matches;
  state.counters["matches"] = static_cast<double>(matches);
}

// agentGrep as the page calls it: one keep-alive connection, the reply read whole.
void BM_Grep_Bridge(benchmark::State& state) {
  Served& s = served();
  httplib::Client client("127.0.0.1", s.served->bridge().port());
  client.set_read_timeout(60, 0);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as a browser does: no wait for the header's acknowledgement
  const httplib::Headers headers{{"Authorization", "Bearer " + s.served->bridge().token()}};
  const std::string body =
      halcyra::json::Json{{"req",
                           {{"pattern", "needle_token"},
                            {"searchPaths", {fixture().corpus.string()}},
                            {"outputMode", "content"}}}}
          .dump();
  std::size_t bytes = 0;
  double matches = 0;
  for (auto _ : state) {
    auto reply = client.Post("/invoke/agentGrep", headers, body, "application/json");
    if (!reply || reply->status != 200) {
      state.SkipWithError("the call failed");
      break;
    }
    bytes = reply->body.size();
  }
  try {
    auto reply = client.Post("/invoke/agentGrep", headers, body, "application/json");
    matches = halcyra::json::parse(reply->body).at("totalMatches").get<double>();
  } catch (const std::exception&) {
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["matches"] = matches;
}

// ripgrep as the tool runs it, with the tool's own arguments; the command line Grep builds for
// the request.
halcyra::platform::ChildOptions grep_peer_options() {
  halcyra::platform::ChildOptions options;
  options.argv = {halcyra::search::resolve_ripgrep_binary(
      {BENCH_RESOURCE_DIR, std::nullopt, std::nullopt, std::nullopt})};
  for (auto& arg : grep_arguments(grep_request(), false)) options.argv.push_back(arg);
  return options;
}

// The equal-work peer: ripgrep with the tool's arguments, its JSON read to the end.
void BM_Grep_RgJson(benchmark::State& state) {
  const halcyra::platform::ChildOptions options = grep_peer_options();
  std::size_t bytes = 0;
  for (auto _ : state)
    bytes = halcyra::platform::run_child_to_end(options, std::nullopt).stdout_bytes.size();
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

// The same output read line by line by the reader Grep uses (the same pipe, the same buffer),
// the lines only counted: the difference to BM_Grep_Ours is Grep's own work on the lines.
void BM_Grep_RgJsonLines(benchmark::State& state) {
  const halcyra::platform::ChildOptions options = grep_peer_options();
  std::size_t lines = 0;
  for (auto _ : state) {
    lines = 0;
    halcyra::platform::run_child_lines(options, [&](std::string_view) {
      ++lines;
      return true;
    });
  }
  state.counters["lines"] = static_cast<double>(lines);
}

// Not the same work: ripgrep's output cut after the page's 250 match events (grep ends the
// pipe; ripgrep stops on the broken pipe).
void BM_Grep_RgJsonStopped(benchmark::State& state) {
  std::string program = halcyra::search::resolve_ripgrep_binary(
      {BENCH_RESOURCE_DIR, std::nullopt, std::nullopt, std::nullopt});
  halcyra::platform::ChildOptions options;
  options.argv = {"/bin/sh", "-c",
                  "\"$0\" --json --hidden needle_token \"$1\" | grep -m 250 '^{\"type\":\"match\"' | cat",
                  program, fixture().corpus.string()};
  std::size_t bytes = 0;
  for (auto _ : state)
    bytes = halcyra::platform::run_child_to_end(options, std::nullopt).stdout_bytes.size();
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

// Grep's own share: the same output interpreted again, without running ripgrep.
void BM_Grep_ParseOnly(benchmark::State& state) {
  ReadStateMap states;
  auto request = grep_request();
  GrepRunOutput output = grep_run_ripgrep(request, false);
  for (auto _ : state)
    benchmark::DoNotOptimize(grep_result_from_output(states, request, output));
}

// Resident memory of the process now, in MiB.
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

// Beside the time: the resident growth while the read's state (its edit snapshot) is held, and
// what stays once the state is gone.
void BM_Read_50MB_Whole(benchmark::State& state) {
  std::string path = fixture().big_file.string();
  double before = resident_mb();
  double held = 0;
  double left = 0;
  for (auto _ : state) {
    {
      ReadStateMap states;
      auto result = agent_read_file(states, path, std::nullopt, std::nullopt, std::nullopt);
      if (!result.success) {
        state.SkipWithError(result.message.c_str());
        break;
      }
      benchmark::DoNotOptimize(result);
      held = resident_mb() - before;
    }
    left = resident_mb() - before;
  }
  state.counters["held_mb"] = held;
  state.counters["left_mb"] = left;
}

// The peer of the whole read: `cat FILE > /dev/null`, the file's bytes read to their end by a
// program (its start included).
void BM_Read_50MB_Cat(benchmark::State& state) {
  halcyra::platform::ChildOptions options;
  options.argv = {"cat", fixture().big_file.string()};
  options.discard_output = true;
  for (auto _ : state) {
    auto result = halcyra::platform::run_child_to_end(options, std::nullopt);
    if (result.exit_code != 0) state.SkipWithError("cat failed");
  }
}

// The slowest tenth of the calls: one call per repetition, so spikes show here.
double p90(const std::vector<double>& times) {
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(0.9 * static_cast<double>(sorted.size())))];
}

}  // namespace

BENCHMARK(BM_Grep_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Grep_Bridge)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Grep_RgJson)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Grep_RgJsonLines)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Grep_RgJsonStopped)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_Grep_ParseOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
// One call per repetition, 27 of each, interleaved with the peer's.
BENCHMARK(BM_Read_50MB_Whole)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
    ->Repetitions(27)->ComputeStatistics("p90", p90);
BENCHMARK(BM_Read_50MB_Cat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
    ->Repetitions(27)->ComputeStatistics("p90", p90);

int main(int argc, char** argv) {
  fixture();  // made once, before any timing
  return halcyra::bench::run_interleaved(argc, argv, 10,
                                         {{"BM_Grep_Ours", "BM_Grep_RgJson"},
                                          {"BM_Grep_Bridge", "BM_Grep_RgJson"},
                                          {"BM_Grep_Ours", "BM_Grep_RgJsonLines"},
                                          {"BM_Read_50MB_Whole", "BM_Read_50MB_Cat"}});
}
