// The video engine's frame reply (a 320 × 180 RGBA frame, 230,400 JSON numbers) and the
// screenshot capture of a 1920 × 1080 Xvfb screen (capture, PNG, row, read-back, Base64)
// against maim writing the same screen to a PNG file.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/support/interleaved_main.hpp"
#include "db/database.hpp"
#include "features/media/engine.hpp"
#include "features/media/screenshot.hpp"
#include "platform/child_process.hpp"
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
    platform::ChildOptions paint;
    paint.argv = {"xsetroot", "-solid", "#336699"};
    platform::run_child_to_end(paint, std::nullopt, std::chrono::seconds(10));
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
}
BENCHMARK(BM_Maim)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace halcyra

int main(int argc, char** argv) {
  return halcyra::bench::run_interleaved(argc, argv, 10, {{"BM_TakeScreenshot", "BM_Maim"}});
}
