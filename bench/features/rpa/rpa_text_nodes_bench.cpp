// The text families at their limits: Myers' diff of two 4000-line texts with 1% of the lines
// changed, regexMatches over 2,000,000 characters full of matches (the node as a run calls
// it, from the placeholder to the output variable), and HTML to Markdown of a
// 2,000,000-character page, in the process and file to file as a program of ours against
// Debian's pandoc (`pandoc -f html -t gfm IN -o OUT`) on the same page, interleaved, with the
// ratio of the medians printed at the end.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "app/app.hpp"
#include "bench/support/interleaved_main.hpp"
#include "features/rpa/nodes_diff.hpp"
#include "features/rpa/nodes_markdown.hpp"
#include "features/rpa/runner.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"
#include "util/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace halcyra::rpa;
using halcyra::json::Json;
using halcyra::rpa::testing::node;

void BM_UnifiedDiffOf4000LinesWith1PercentChanged(benchmark::State& state) {
  std::string before, after;
  for (int i = 0; i < 4000; ++i) {
    std::string line = "line " + std::to_string(i) + " of the report, with some words in it\n";
    before += line;
    after += i % 100 == 50 ? "changed " + line : line;
  }
  for (auto _ : state) benchmark::DoNotOptimize(rpa_compare_texts(before, after, false));
}
BENCHMARK(BM_UnifiedDiffOf4000LinesWith1PercentChanged)->Unit(benchmark::kMillisecond);

void BM_RegexMatchesOver2MillionCharacters(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("rpa-text-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    halcyra::app::App app(dir);
    std::stop_source stop;
    RpaExecutionContext context{app, "bench-text", "wf-bench002", stop.get_token(), {},
                                std::nullopt};
    std::string text;
    while (text.size() < 2'000'000) text += "订单 A1234 价格 179 数量 3; ";
    // Cut back to whole characters at the limit.
    std::size_t end = 0, chars = 0;
    while (end < text.size() && chars < 2'000'000) {
      unsigned char lead = static_cast<unsigned char>(text[end]);
      end += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      ++chars;
    }
    text.resize(end);
    context.variables["text"] = text;
    RpaNode matches = node("m", "regexMatches", {{"input", "${text}"}, {"pattern", "([A-Z])(\\d+)"},
                                                  {"outputVariable", "out"}});
    for (auto _ : state) benchmark::DoNotOptimize(rpa_execute_node(context, matches));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_RegexMatchesOver2MillionCharacters)->Unit(benchmark::kMillisecond)->UseRealTime();

// A page of headings, paragraphs with inline marks and links, lists and tables.
const std::string& two_megabyte_page() {
  static const std::string page = [] {
    std::string text = "<html><head><title>t</title></head><body>";
    for (int i = 0; text.size() < 1'990'000; ++i) {
      text += "<h2>Section " + std::to_string(i) + "</h2><p>Some <b>bold</b> and <a href=\"/x/" +
              std::to_string(i) +
              "\">a link</a> with <i>emphasis</i>.</p><ul><li>one</li><li>two</li></ul>"
              "<table><tr><th>a</th><th>b</th></tr><tr><td>1</td><td>2</td></tr></table>";
    }
    return text + "</body></html>";
  }();
  return page;
}

void BM_HtmlToMarkdownOf2MillionCharacters(benchmark::State& state) {
  const std::string& page = two_megabyte_page();
  for (auto _ : state) benchmark::DoNotOptimize(rpa_html_to_markdown(page));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_HtmlToMarkdownOf2MillionCharacters)->Unit(benchmark::kMillisecond);

// The page written once to a file that both programs read; each writes its own Markdown file.
struct PageFiles {
  fs::path dir = fs::temp_directory_path() / ("rpa-markdown-bench-" + std::to_string(::getpid()));
  PageFiles() {
    fs::create_directories(dir);
    halcyra::util::write_file(dir / "page.html", two_megabyte_page());
  }
  ~PageFiles() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const PageFiles& page_files() {
  static const PageFiles files;
  return files;
}

void run_converter(benchmark::State& state, std::vector<std::string> argv, const fs::path& out) {
  halcyra::platform::ChildOptions options;
  options.argv = std::move(argv);
  for (auto _ : state) {
    auto result = halcyra::platform::run_child_to_end(options, std::nullopt);
    if (result.exit_code != 0) {
      state.SkipWithError((options.argv[0] + " failed: " + result.stderr_bytes).c_str());
      return;
    }
  }
  state.counters["output_bytes"] = static_cast<double>(fs::file_size(out));
}

void BM_HtmlToMarkdownFileToFile(benchmark::State& state) {
  const fs::path& dir = page_files().dir;
  run_converter(state,
                {RPA_HTML_MARKDOWN_ONCE, (dir / "page.html").string(), (dir / "ours.md").string()},
                dir / "ours.md");
}
BENCHMARK(BM_HtmlToMarkdownFileToFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_PandocHtmlToGfm(benchmark::State& state) {
  const fs::path& dir = page_files().dir;
  run_converter(state,
                {"pandoc", "-f", "html", "-t", "gfm", (dir / "page.html").string(), "-o",
                 (dir / "pandoc.md").string()},
                dir / "pandoc.md");
}
BENCHMARK(BM_PandocHtmlToGfm)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return halcyra::bench::run_interleaved(argc, argv, 7,
                                         {{"BM_HtmlToMarkdownFileToFile", "BM_PandocHtmlToGfm"}});
}
