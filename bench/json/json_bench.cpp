// Our JSON reader and writer side by side with nlohmann's on the same ~10 MB document and the
// same value type (ordered_json, which keeps members in their order, as ours does).
//
// The document is made in memory at start from a fixed seed: an array of mixed records
// (strings with escapes and Chinese text, signed and unsigned integers, floats, booleans,
// nulls, nested arrays and objects) plus one large object keyed by id, which is where a
// duplicate-member check that scans every earlier key would show.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "json/json.hpp"
#include "json/last_value_wins.hpp"

namespace {

using halcyra::json::Json;

constexpr std::size_t kTargetBytes = 10u << 20;

std::string random_text(std::mt19937_64& rng) {
  static constexpr std::array<const char*, 12> kWords = {
      "数据",      "同步",       "任务",         "完成",       "用户",
      "配置",      "error",      "path/to/file", "say \"hi\"", "C:\\Users\\demo",
      "tab\there", "line\nbreak"};
  std::uniform_int_distribution<int> count(2, 14);
  std::uniform_int_distribution<std::size_t> pick(0, kWords.size() - 1);
  std::string text;
  for (int i = count(rng); i > 0; --i) {
    if (!text.empty()) text += ' ';
    text += kWords[pick(rng)];
  }
  if (rng() % 16 == 0) text += '\x01';  // a control character now and then
  return text;
}

Json make_record(std::mt19937_64& rng, std::uint64_t id) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Json record = Json::object();
  record["id"] = id;
  record["uuid"] = std::to_string(rng()) + "-" + std::to_string(rng() % 100000);
  record["title"] = random_text(rng);
  record["body"] = random_text(rng) + "\r\n" + random_text(rng);
  record["score"] = unit(rng) * 1000.0;
  record["ratio"] = unit(rng) / 1000.0;
  record["delta"] = -static_cast<std::int64_t>(rng() % 1000000);
  record["checksum"] = rng();
  record["active"] = rng() % 2 == 0;
  record["parent"] = rng() % 3 == 0 ? Json(nullptr) : Json(id / 2);
  Json tags = Json::array();
  for (int i = static_cast<int>(rng() % 5); i > 0; --i)
    tags.push_back("tag-" + std::to_string(rng() % 50));
  record["tags"] = std::move(tags);
  Json matrix = Json::array();
  for (int row = 0; row < 3; ++row) {
    Json cells = Json::array();
    for (int col = 0; col < 4; ++col) {
      if ((row + col) % 2 == 0) {
        cells.push_back(static_cast<std::int64_t>(rng() % 200) - 100);
      } else {
        cells.push_back(unit(rng) * 10.0 - 5.0);
      }
    }
    matrix.push_back(std::move(cells));
  }
  record["matrix"] = std::move(matrix);
  record["meta"] = {{"created", "2024-05-01T12:00:00.000Z"},
                    {"owner", {{"name", "张三"}, {"email", "zhang.san@example.com"}}},
                    {"flags", {true, false, nullptr}},
                    {"version", 3}};
  return record;
}

struct Corpus {
  std::string text;  // the document as text
  Json value;        // what our reader gives: the input of both writers
};

const Corpus& corpus() {
  static const Corpus instance = [] {
    std::mt19937_64 rng(20240501);
    Json records = Json::array();
    Json by_uuid = Json::object();
    std::size_t bytes = 0;
    for (std::uint64_t id = 1; bytes < kTargetBytes; ++id) {
      Json record = make_record(rng, id);
      bytes += record.dump().size() + 40;
      by_uuid[record["uuid"].get<std::string>()] = id;
      records.push_back(std::move(record));
    }
    Json document = {
        {"version", 1}, {"records", std::move(records)}, {"by_uuid", std::move(by_uuid)}};
    Corpus c;
    c.text = document.dump();
    c.value = halcyra::json::parse(c.text);
    return c;
  }();
  return instance;
}

// The reader alone: each value read is freed with the clock stopped. Freeing a value costs
// about as much as our reading it (a million heap blocks, freed by nlohmann's value type), and
// it is the same for both readers of the same value.
template <class Read>
void measure_read(benchmark::State& state, Read read) {
  const std::string& text = corpus().text;
  for (auto _ : state) {
    auto value = read(text);
    benchmark::DoNotOptimize(value);
    state.PauseTiming();
    { auto drop = std::move(value); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Reading and freeing the value, as a caller that reads a document and drops it pays.
template <class Read>
void measure_read_and_free(benchmark::State& state, Read read) {
  const std::string& text = corpus().text;
  for (auto _ : state) benchmark::DoNotOptimize(read(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

Json read_halcyra(const std::string& text) {
  return halcyra::json::parse(text);
}

Json read_halcyra_keep_duplicates(const std::string& text) {
  halcyra::json::ParseOptions options;
  options.keep_duplicates = true;
  return halcyra::json::parse(text, options);
}

Json read_halcyra_last_value_wins(const std::string& text) {
  return halcyra::json::parse_last_value_wins(text);
}

Json read_nlohmann(const std::string& text) {
  return Json::parse(text);
}

// For reference only: plain nlohmann::json keeps members in a std::map, a different value.
nlohmann::json read_nlohmann_map(const std::string& text) {
  return nlohmann::json::parse(text);
}

void BM_Parse_Halcyra(benchmark::State& state) {
  measure_read(state, read_halcyra);
}

void BM_Parse_HalcyraKeepDuplicates(benchmark::State& state) {
  measure_read(state, read_halcyra_keep_duplicates);
}

void BM_Parse_HalcyraLastValueWins(benchmark::State& state) {
  measure_read(state, read_halcyra_last_value_wins);
}

void BM_Parse_Nlohmann(benchmark::State& state) {
  measure_read(state, read_nlohmann);
}

void BM_Parse_NlohmannMap(benchmark::State& state) {
  measure_read(state, read_nlohmann_map);
}

void BM_ParseAndFree_Halcyra(benchmark::State& state) {
  measure_read_and_free(state, read_halcyra);
}

void BM_ParseAndFree_Nlohmann(benchmark::State& state) {
  measure_read_and_free(state, read_nlohmann);
}

void BM_Dump_Halcyra(benchmark::State& state) {
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = halcyra::json::dump(corpus().value);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_Dump_Nlohmann(benchmark::State& state) {
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = corpus().value.dump();
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_DumpPretty_Halcyra(benchmark::State& state) {
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = halcyra::json::dump_pretty(corpus().value);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_DumpPretty_Nlohmann(benchmark::State& state) {
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = corpus().value.dump(2);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Row-by-row replies: many long values appended to one growing buffer with write_string, against
// plain appends of the same escaped texts. Both must stay linear in the reply's size.
void BM_AppendRows_WriteString(benchmark::State& state) {
  const std::string value(120, 'v');
  for (auto _ : state) {
    std::string out;
    for (int i = 0; i < 200000; ++i) halcyra::json::write_string(out, value);
    benchmark::DoNotOptimize(out);
  }
}

void BM_AppendRows_PlainAppend(benchmark::State& state) {
  const std::string escaped = "\"" + std::string(120, 'v') + "\"";
  for (auto _ : state) {
    std::string out;
    for (int i = 0; i < 200000; ++i) out += escaped;
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

BENCHMARK(BM_Parse_Halcyra)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendRows_WriteString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendRows_PlainAppend)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_HalcyraKeepDuplicates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_HalcyraLastValueWins)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_NlohmannMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndFree_Halcyra)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndFree_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dump_Halcyra)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dump_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpPretty_Halcyra)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpPretty_Nlohmann)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const Corpus& c = corpus();  // made once, before any timing
  benchmark::AddCustomContext("document_bytes", std::to_string(c.text.size()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
