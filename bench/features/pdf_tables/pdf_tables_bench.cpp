// The table converter on a 50 MB CSV file (1,000,000 rows of 5 columns) asked for all its rows
// against `mlr --icsv --ojson cat` converting the same file, its JSON read from the pipe; the
// first page of 200 rows for reference; and the PDF viewer's 1 MiB chunk of a 100 MB file. Ours
// in process through the command table, the reply's text included.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "bench/support/interleaved_main.hpp"
#include "features/pdf_tables/commands.hpp"
#include "features/pdf_tables/pdf_access.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"
#include "platform/process/child_process.hpp"
#include "tests/support/core_support.hpp"
#include "util/files.hpp"

namespace halcyra::bench {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  testing::TempDir dir;
  testing::FreshApp fresh;
  ipc::CommandTable table;
  std::unique_ptr<ipc::Invoker> invoker;
  fs::path csv, pdf;

  Fixture() {
    pdf_tables::register_pdf_tables_commands(table);
    invoker = std::make_unique<ipc::Invoker>(fresh.app(), table);
    csv = dir.path() / "rows.csv";
    std::string text = "id,name,amount,day,category\n";
    text.reserve(52u << 20);
    char line[128];
    for (int i = 0; i < 1000000; ++i) {
      int n = std::snprintf(line, sizeof line, "%d,name_%07d,%d.%02d,2024-%02d-%02d,cat_%d\n", i, i,
                            i % 100000, i % 100, i % 12 + 1, i % 28 + 1, i % 9);
      text.append(line, static_cast<std::size_t>(n));
    }
    util::write_file(csv, text);
    pdf = dir.path() / "big.pdf";
    std::string bytes(100u << 20, '\0');
    std::mt19937 random(7);
    for (auto& b : bytes) b = static_cast<char>(random());
    util::write_file(pdf, bytes);
  }

  std::string invoke(const std::string& name, const json::Json& args) {
    ipc::Request request;
    request.command = name;
    request.payload = ipc::Payload::from_json(args);
    return invoker->invoke_and_wait(std::move(request)).text();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void ConvertFileFirstPage(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::string body = f.invoke("tableConverterConvertFile", {{"req", {{"filePath", f.csv.string()}}}});
    if (body.find("\"totalRows\":1000000") == std::string::npos) state.SkipWithError("bad reply");
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(ConvertFileFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every row converted, as miller does.
void ConvertFileAllRows(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::string body = f.invoke("tableConverterConvertFile",
                                {{"req", {{"filePath", f.csv.string()}, {"limit", 1000000}}}});
    if (body.find("\"totalRows\":1000000") == std::string::npos ||
        body.find("\"name_0999999\"") == std::string::npos)
      state.SkipWithError("bad reply");
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(ConvertFileAllRows)->Unit(benchmark::kMillisecond)->UseRealTime();

void MillerCsvToJson(benchmark::State& state) {
  Fixture& f = fixture();
  if (!platform::find_on_path("mlr")) {
    state.SkipWithError("mlr is not installed (miller)");
    return;
  }
  platform::ChildOptions options;
  options.argv = {"mlr", "--icsv", "--ojson", "cat", f.csv.string()};
  for (auto _ : state) {
    auto r = platform::run_child_to_end(options, std::nullopt);
    if (r.exit_code != 0) state.SkipWithError("mlr failed");
    benchmark::DoNotOptimize(r.stdout_bytes);
  }
}
BENCHMARK(MillerCsvToJson)->Unit(benchmark::kMillisecond)->UseRealTime();

void ReadChunkOneMiB(benchmark::State& state) {
  Fixture& f = fixture();
  std::mt19937_64 random(3);
  for (auto _ : state) {
    std::int64_t offset = static_cast<std::int64_t>(random() % (99u << 20));
    std::string body = f.invoke("pdfReadChunk", {{"filePath", f.pdf.string()},
                                                 {"offset", offset},
                                                 {"length", 1 << 20}});
    if (body.find("\"bytes_read\":1048576") == std::string::npos) state.SkipWithError("bad reply");
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(ReadChunkOneMiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same chunk without the command layer: the read and the reply's text alone.
void ReadChunkOneMiBDirect(benchmark::State& state) {
  Fixture& f = fixture();
  std::mt19937_64 random(3);
  for (auto _ : state) {
    std::int64_t offset = static_cast<std::int64_t>(random() % (99u << 20));
    std::string body =
        json::dump(json::encode(pdf_tables::pdf_read_chunk(f.pdf.string(), offset, 1 << 20)));
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(ReadChunkOneMiBDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace halcyra::bench

int main(int argc, char** argv) {
  return halcyra::bench::run_interleaved(argc, argv, 10,
                                         {{"ConvertFileAllRows", "MillerCsvToJson"}});
}
