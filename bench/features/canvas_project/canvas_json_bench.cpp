// The canvas JSON commands on a large document: a canvas of 20,000 nodes, each an object with
// nested style and an array of points (about 5.6 MB of text). The path listing stops at 5000
// paths, so its time is the reading of the document; the selection resolves 100 paths.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "features/canvas_project/canvas_json.hpp"

using namespace halcyra::canvas_project;
using halcyra::json::Json;

namespace {

const std::string& canvas_document() {
  static const std::string text = [] {
    Json nodes = Json::object();
    for (int i = 0; i < 20000; ++i) {
      Json points = Json::array();
      for (int p = 0; p < 8; ++p) points.push_back({{"x", i * 1.5 + p}, {"y", p}});
      nodes["node" + std::to_string(i)] = {
          {"id", i},
          {"label", "节点 \"" + std::to_string(i) + "\""},
          {"style", {{"fill", "#ffcc00"}, {"stroke", {{"width", 2}, {"dash", {4, 2}}}}}},
          {"points", points}};
    }
    return halcyra::json::dump(Json{{"version", 3}, {"nodes", nodes}});
  }();
  return text;
}

void ExtractPaths(benchmark::State& state) {
  CanvasJsonExtractPathsRequest request{canvas_document()};
  for (auto _ : state) {
    CanvasJsonExtractPathsResponse answer = extract_json_paths(request);
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(canvas_document().size()));
}
BENCHMARK(ExtractPaths)->Unit(benchmark::kMillisecond);

void ExtractSelected(benchmark::State& state) {
  CanvasJsonExtractSelectedRequest request{canvas_document(), {}};
  for (int i = 0; i < 100; ++i)
    request.paths.push_back("nodes.node" + std::to_string(i * 199) + ".points[3]");
  for (auto _ : state) {
    CanvasJsonExtractSelectedResponse answer = extract_selected_json(request);
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(canvas_document().size()));
}
BENCHMARK(ExtractSelected)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
