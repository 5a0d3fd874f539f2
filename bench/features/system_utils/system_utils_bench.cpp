// The clipboard readers on a clipboard owned by another program (an xclip process on a
// private Xvfb), against one `xclip -selection clipboard -o` run on the same clipboard. The
// equal-work pair both pay a program start: `ferrowind invoke clipboardReadText` (on a data
// folder used before) against xclip; the readers in process are timed for reference. And path
// extraction from a 10,000-line text naming 1,000 existing files. Repetitions run interleaved;
// the ratio of the medians is printed at the end.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/support/interleaved_main.hpp"
#include "features/system_utils/clipboard.hpp"
#include "platform/process/child_process.hpp"
#include "tests/support/xvfb.hpp"
#include "util/files.hpp"

namespace fs = std::filesystem;
using namespace halcyra;

namespace {

struct Desktop {
  testing::Xvfb xvfb;
  Desktop() {
    if (!xvfb.running()) return;
    platform::ChildOptions options;
    options.argv = {"xclip", "-selection", "clipboard", "-i"};
    options.discard_output = true;
    platform::run_child_to_end(options, std::string("benchmark text 中文 with blanks  "),
                               std::chrono::seconds(5));
  }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

struct Files {
  fs::path base;
  std::string text;
  Files() {
    char pattern[] = "/tmp/halcyra-clip-bench-XXXXXX";
    base = ::mkdtemp(pattern);
    for (int i = 0; i < 10000; ++i) {
      if (i % 10 == 0) {
        fs::path file = base / ("file " + std::to_string(i / 10) + ".txt");
        util::write_file(file, "x");
        text += (i % 20 == 0 ? "\"" + file.string() + "\"" : "copied to " + file.string()) + "\n";
      } else {
        text += "line " + std::to_string(i) + " of plain words with no path in it\n";
      }
    }
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

Files& files() {
  static Files f;
  return f;
}

void BM_XclipOutput(benchmark::State& state) {
  if (!desktop().xvfb.running()) return state.SkipWithError("Xvfb could not start");
  platform::ChildOptions options;
  options.argv = {"xclip", "-selection", "clipboard", "-o"};
  for (auto _ : state) {
    auto result = platform::run_child_to_end(options, std::nullopt, std::chrono::seconds(5));
    benchmark::DoNotOptimize(result.stdout_bytes);
  }
}
BENCHMARK(BM_XclipOutput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InvokeClipboardReadText(benchmark::State& state) {
  if (!desktop().xvfb.running()) return state.SkipWithError("Xvfb could not start");
  platform::ChildOptions options;
  options.argv = {FERROWIND_EXE, "invoke", "clipboardReadText", "--data-dir",
                  (files().base / "data").string()};
  if (platform::run_child_to_end(options, std::nullopt).exit_code != 0)  // the folder's first use
    return state.SkipWithError("ferrowind invoke failed");
  for (auto _ : state) {
    auto result = platform::run_child_to_end(options, std::nullopt, std::chrono::seconds(5));
    if (result.stdout_bytes.find("benchmark text") == std::string::npos)
      return state.SkipWithError("no text read");
    benchmark::DoNotOptimize(result.stdout_bytes);
  }
}
BENCHMARK(BM_InvokeClipboardReadText)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClipboardReadText(benchmark::State& state) {
  if (!desktop().xvfb.running()) return state.SkipWithError("Xvfb could not start");
  for (auto _ : state) {
    auto text = system_utils::read_clipboard_text_or_empty();
    if (text.empty()) return state.SkipWithError("no text read");
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ClipboardReadText)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClipboardRead(benchmark::State& state) {
  if (!desktop().xvfb.running()) return state.SkipWithError("Xvfb could not start");
  for (auto _ : state) {
    auto result = system_utils::read_clipboard();
    if (!result.data || result.data->type != "text") return state.SkipWithError("no text item");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ClipboardRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExtractPaths(benchmark::State& state) {
  for (auto _ : state) {
    auto paths = system_utils::extract_paths_from_text(files().text);
    if (paths.size() != 1000) return state.SkipWithError("not every path found");
    benchmark::DoNotOptimize(paths);
  }
}
BENCHMARK(BM_ExtractPaths)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return halcyra::bench::run_interleaved(argc, argv, 10,
                                         {{"BM_InvokeClipboardReadText", "BM_XclipOutput"}});
}
