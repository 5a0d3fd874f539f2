// The device preview: a 1080 × 2400 PNG screenshot file to the 240-wide JPEG file (decode,
// triangle scale, encode) by a program of ours (scrcpy_link_preview_once), beside
// `ffmpeg -i in.png -vf scale=240:-1 out.jpg` on the same file: both pay a program start. The
// same preview in process, from bytes in memory, for reference. Medians of 10 interleaved rounds
// (see README.md, "Android link").
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/support/interleaved_main.hpp"
#include "features/scrcpy_link/capture.hpp"
#include "platform/process/child_process.hpp"
#include "util/files.hpp"

namespace fs = std::filesystem;
using namespace halcyra;

namespace {

const fs::path& work_dir() {
  static const fs::path dir = [] {
    auto path = fs::temp_directory_path() / ("scrcpy_link_preview_bench_" + std::to_string(::getpid()));
    fs::create_directories(path);
    // A busy picture, so the decoder and the encoder have real work.
    platform::run_capture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1080x2400", "-frames:v",
                           "1", (path / "in.png").string()});
    return path;
  }();
  return dir;
}

void BM_PreviewJpeg(benchmark::State& state) {
  const auto png = util::read_file(work_dir() / "in.png");
  for (auto _ : state) benchmark::DoNotOptimize(scrcpy_link::preview_jpeg(png));
}

void BM_PreviewJpegProgram(benchmark::State& state) {
  const auto in = (work_dir() / "in.png").string();
  const auto out = (work_dir() / "ours.jpg").string();
  for (auto _ : state) {
    auto r = platform::run_capture({PREVIEW_ONCE, in, out});
    if (r.exit_code != 0) {
      state.SkipWithError(r.stderr_text.c_str());
      break;
    }
  }
}

void BM_FfmpegScale(benchmark::State& state) {
  const auto in = (work_dir() / "in.png").string();
  const auto out = (work_dir() / "out.jpg").string();
  for (auto _ : state) {
    auto r = platform::run_capture({"ffmpeg", "-v", "error", "-y", "-i", in, "-vf", "scale=240:-1", out});
    if (r.exit_code != 0) {
      state.SkipWithError(r.stderr_text.c_str());
      break;
    }
  }
}

}  // namespace

BENCHMARK(BM_PreviewJpeg)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewJpegProgram)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegScale)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  int code = bench::run_interleaved(argc, argv, 10, {{"BM_PreviewJpegProgram", "BM_FfmpegScale"}});
  fs::remove_all(work_dir());
  return code;
}
