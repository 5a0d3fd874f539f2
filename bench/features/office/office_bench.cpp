// Twenty A4 pages at twice the size (1588 x 2246 PNG chunks) stitched into one tall PNG file:
// by `ferrowind invoke officeFileStitchPngVerticalToFile` (on a data folder used before)
// against ImageMagick's `convert -append` on the same files, both paying a program start; for
// reference the same stitch in process, streamed into a file and in memory from base64. Peak
// resident memory of the streamed stitch is measured first, in a child process of its own.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/interleaved_main.hpp"
#include "features/office/stitch.hpp"
#include "json/json.hpp"
#include "platform/process/child_process.hpp"
#include "platform/image/image_codec.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/files.hpp"

namespace halcyra::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 1588, kHeight = 2246;
constexpr int kChunks = 20;
// Debian's ImageMagick; a stand-in of that name may come first on PATH.
constexpr const char* kConvert = "/usr/bin/convert";

struct Fixture {
  testing::TempDir dir;
  std::vector<std::string> paths;
  std::vector<std::string> base64;

  Fixture() {
    for (int c = 0; c < kChunks; ++c) {
      // A page-like picture: white with lines of dark "text" and a little noise.
      platform::RgbaImage page{kWidth, kHeight,
                               std::string(std::size_t(kWidth) * kHeight * 4, '\xff')};
      for (std::uint32_t y = 0; y < kHeight; ++y) {
        bool text_line = (y / 24) % 2 == 1 && y % 24 < 14;
        for (std::uint32_t x = 96; text_line && x < kWidth - 96; ++x) {
          if (((x * 7 + y * 3 + c) % 11) < 5) {
            char* p = page.pixels.data() + (std::size_t(y) * kWidth + x) * 4;
            p[0] = p[1] = p[2] = char(20 + (x * y + c) % 40);
          }
        }
      }
      std::string png = platform::encode_png(page);
      std::string path = (dir.path() / ("page_" + std::to_string(c) + ".png")).string();
      util::write_file(path, png);
      paths.push_back(path);
      base64.push_back(util::base64_encode(png));
    }
    // Debian's policy caps images at 16K rows; this run's own policy lets the 44920 through.
    util::write_file(dir.path() / "policy.xml",
                     "<policymap>\n"
                     "  <policy domain=\"resource\" name=\"height\" value=\"1000KP\"/>\n"
                     "  <policy domain=\"resource\" name=\"area\" value=\"4GP\"/>\n"
                     "  <policy domain=\"resource\" name=\"memory\" value=\"4GiB\"/>\n"
                     "  <policy domain=\"resource\" name=\"disk\" value=\"8GiB\"/>\n"
                     "</policymap>\n");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void StitchStreamed(benchmark::State& state) {
  Fixture& f = fixture();
  office::OfficeFileStitchPngFilesRequest request{f.paths, (f.dir.path() / "ours.png").string()};
  for (auto _ : state) {
    auto reply = office::stitch_png_vertical(request);
    if (!reply.success) state.SkipWithError(reply.error->c_str());
  }
}
BENCHMARK(StitchStreamed)->Unit(benchmark::kMillisecond)->UseRealTime();

void StitchInvoke(benchmark::State& state) {
  Fixture& f = fixture();
  json::Json chunk_paths = json::Json::array();
  for (const auto& p : f.paths) chunk_paths.push_back(p);
  json::Json request = {
      {"req", {{"chunkPaths", chunk_paths}, {"outputPath", (f.dir.path() / "invoked.png").string()}}}};
  platform::ChildOptions options;
  options.argv = {FERROWIND_EXE, "invoke", "officeFileStitchPngVerticalToFile", json::dump(request),
                  "--data-dir", (f.dir.path() / "data").string()};
  if (platform::run_child_to_end(options, std::nullopt).exit_code != 0)  // the folder's first use
    return state.SkipWithError("ferrowind invoke failed");
  for (auto _ : state) {
    auto result = platform::run_child_to_end(options, std::nullopt);
    if (result.stdout_bytes.find("\"success\":true") == std::string::npos)
      return state.SkipWithError(result.stdout_bytes.c_str());
  }
}
BENCHMARK(StitchInvoke)->Unit(benchmark::kMillisecond)->UseRealTime();

void StitchInMemory(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto reply = office::stitch_png_base64_chunks(f.base64);
    if (!reply.success) state.SkipWithError(reply.error->c_str());
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(StitchInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void ImageMagickAppend(benchmark::State& state) {
  Fixture& f = fixture();
  if (!fs::exists(kConvert)) {
    state.SkipWithError("ImageMagick is not installed (apt-get install imagemagick)");
    return;
  }
  for (auto _ : state) {
    platform::ChildOptions options;
    options.argv = {kConvert};
    options.env = {{"MAGICK_CONFIGURE_PATH", f.dir.path().string()}};
    for (const auto& p : f.paths) options.argv.push_back(p);
    options.argv.push_back("-append");
    options.argv.push_back((f.dir.path() / "theirs.png").string());
    auto result = platform::run_child_to_end(std::move(options), std::nullopt);
    if (result.exit_code != 0) state.SkipWithError(result.stderr_bytes.c_str());
  }
}
BENCHMARK(ImageMagickAppend)->Unit(benchmark::kMillisecond)->UseRealTime();

// The streamed stitch's peak resident memory, in a child that does nothing else.
void report_streamed_peak_memory() {
  Fixture& f = fixture();
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    office::OfficeFileStitchPngFilesRequest request{f.paths, (f.dir.path() / "peak.png").string()};
    auto reply = office::stitch_png_vertical(request);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("StitchStreamed peak resident memory: %.1f MiB (two decoded chunks: %.1f MiB)\n",
                double(usage.ru_maxrss) / 1024.0, 2.0 * kWidth * kHeight * 4 / (1024.0 * 1024.0));
    std::fflush(stdout);
    _exit(reply.success ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace halcyra::bench

int main(int argc, char** argv) {
  halcyra::bench::fixture();  // made before the fork so the child measures the stitch alone
  halcyra::bench::report_streamed_peak_memory();
  return halcyra::bench::run_interleaved(
      argc, argv, 7,
      {{"StitchInvoke", "ImageMagickAppend"}, {"StitchStreamed", "ImageMagickAppend"}});
}
