// The video engine's frame reply (a 320 × 180 RGBA frame, 230,400 JSON numbers), and a
// 1920 × 1080 Xvfb screen showing a busy picture (ffmpeg's testsrc2) captured to a PNG file by
// a program of ours (media_capture_once: start, capture, PNG, file) against maim doing the same.
// The whole take_screenshot command (capture, PNG, row, read-back, Base64) is timed beside
// them for reference; it is more work than maim does.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/support/interleaved_main.hpp"
#include "db/database.hpp"
#include "features/media/engine.hpp"
#include "features/media/screenshot.hpp"
#include "platform/process/child_process.hpp"
#include "tests/support/core_support.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

namespace halcyra {
namespace {

void BM_FrameReplyJson(benchmark::State& state) {
  media::RgbaFrame frame;
  frame.width = 320;
  frame.height = 180;
  frame.data.resize(320 * 180 * 4);
  for (std::size_t i = 0; i < frame.data.size(); ++i)
    frame.data[i] = static_cast<char>((i * 37) & 0xff);
  for (auto _ : state) {
    json::Json reply = media::video_engine_ok_reply(json::raw_json(media::rgba_frame_json(frame)));
    std::string text = json::dump(reply);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_FrameReplyJson)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Desktop {
  testing::Xvfb xvfb;
  testing::TempDir dir;
  Desktop() {
    if (!xvfb.running()) return;
    // A picture of many colours and edges as the root window's background: a screen of one
    // colour costs a PNG encoder next to nothing.
    std::string picture = (dir.path() / "screen.png").string();
    platform::ChildOptions make;
    make.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080",
                 "-frames:v", "1", picture};
    platform::run_child_to_end(make, std::nullopt, std::chrono::seconds(30));
    platform::ChildOptions paint;
    paint.argv = {"display", "-window", "root", picture};
    platform::run_child_to_end(paint, std::nullopt, std::chrono::seconds(30));
  }
};
Desktop& desktop() {
  static Desktop d;
  return d;
}

void BM_TakeScreenshot(benchmark::State& state) {
  if (!desktop().xvfb.running()) return state.SkipWithError("Xvfb could not start");
  testing::FreshApp fresh;
  static bool opened = [&] {
    db::init_database(fresh.data_dir().string());
    return true;
  }();
  benchmark::DoNotOptimize(opened);
  for (auto _ : state) {
    json::Json answer = media::take_screenshot(fresh.app(), {});
    if (answer["success"] != true) return state.SkipWithError("capture failed");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_TakeScreenshot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CapturePngProgram(benchmark::State& state) {
  if (!desktop().xvfb.running()) return state.SkipWithError("Xvfb could not start");
  auto out = (desktop().dir.path() / "ours.png").string();
  for (auto _ : state) {
    platform::ChildOptions options;
    options.argv = {MEDIA_CAPTURE_ONCE, out};
    auto run = platform::run_child_to_end(options, std::nullopt, std::chrono::seconds(30));
    if (run.exit_code != 0) return state.SkipWithError("the capture failed");
  }
  state.counters["png_bytes"] = static_cast<double>(std::filesystem::file_size(out));
}
BENCHMARK(BM_CapturePngProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Maim(benchmark::State& state) {
  if (!desktop().xvfb.running()) return state.SkipWithError("Xvfb could not start");
  if (!platform::find_on_path("maim")) return state.SkipWithError("maim is not installed");
  auto out = (desktop().dir.path() / "maim.png").string();
  for (auto _ : state) {
    platform::ChildOptions options;
    options.argv = {"maim", out};
    auto run = platform::run_child_to_end(options, std::nullopt, std::chrono::seconds(30));
    if (run.exit_code != 0) return state.SkipWithError("maim failed");
  }
  state.counters["png_bytes"] = static_cast<double>(std::filesystem::file_size(out));
}
BENCHMARK(BM_Maim)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace halcyra

int main(int argc, char** argv) {
  return halcyra::bench::run_interleaved(argc, argv, 10, {{"BM_CapturePngProgram", "BM_Maim"}, {"BM_TakeScreenshot", "BM_Maim"}});
}
