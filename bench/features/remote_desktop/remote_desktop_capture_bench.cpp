// The host's picture pipeline on a 1920×1080 Xvfb screen: copying the display, converting,
// comparing with the last picture and encoding one JPEG at quality 76 (goal: at least 20 frames a second on
// one thread), the same with the picture scaled to 1280 wide, and a tick of an unchanged
// screen, which stops before converting; beside it its floor, a copy of the display and a
// comparison of its pixels with the last copy's. All interleaved; the ratios scaled / full
// size and unchanged tick / copy and comparison are printed at the end.
#include <benchmark/benchmark.h>

#include <X11/Xutil.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/support/interleaved_main.hpp"
#include "platform/desktop/screen_capture.hpp"
#include "platform/desktop/x11_connection.hpp"
#include "features/remote_desktop/service/capture.hpp"
#include "tests/support/xvfb.hpp"

namespace {

using namespace halcyra;

// A desktop-like screen: soft gradients (photos, wallpapers) with blocks of fine detail
// (text, icons), drawn on the root window of an Xvfb of its own. The drawing connection
// stays open so that the server keeps it.
struct Screen {
  testing::Xvfb xvfb;
  std::unique_ptr<platform::X11Connection> drawing;

  Screen() {
    if (!xvfb.running()) return;
    drawing = std::make_unique<platform::X11Connection>();
    Display* d = drawing->display();
    const int w = 1920, h = 1080;
    std::vector<char> pixels(static_cast<std::size_t>(w) * h * 4);
    std::mt19937 random(7);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        auto* p = reinterpret_cast<std::uint8_t*>(&pixels[(static_cast<std::size_t>(y) * w + x) * 4]);
        const bool detail = (x / 240 + y / 180) % 3 == 0;
        const std::uint8_t noise = detail ? static_cast<std::uint8_t>(random() & 0xff) : 0;
        p[0] = static_cast<std::uint8_t>(x * 255 / w) ^ noise;
        p[1] = static_cast<std::uint8_t>(y * 255 / h);
        p[2] = static_cast<std::uint8_t>((x + y) & 0xff) ^ (noise >> 1);
        p[3] = 0;
      }
    const int screen = DefaultScreen(d);
    XImage* image = HALCYRA_X(XCreateImage)(d, DefaultVisual(d, screen), 24, ZPixmap, 0,
                                            pixels.data(), w, h, 32, 0);
    GC gc = HALCYRA_X(XCreateGC)(d, drawing->root(), 0, nullptr);
    HALCYRA_X(XPutImage)(d, drawing->root(), gc, image, 0, 0, 0, 0, w, h);
    HALCYRA_X(XSync)(d, False);
    HALCYRA_X(XFreeGC)(d, gc);
    image->data = nullptr;  // ours
    XDestroyImage(image);
  }
};

Screen& screen() {
  static Screen s;
  return s;
}

void capture_ticks(benchmark::State& state, std::uint32_t max_width, bool changed) {
  if (!screen().drawing) return state.SkipWithError("Xvfb could not start");
  remote_desktop::ScreenCapture capture;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (changed) capture.reset_capture_state();  // every tick a new picture to encode
    auto outcome = capture.capture_frame(max_width);
    if (outcome.kind == remote_desktop::CaptureOutcome::Kind::error)
      return state.SkipWithError(outcome.error.c_str());
    bytes = outcome.frame.jpeg.empty() ? bytes : outcome.frame.jpeg.size();
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
  state.counters["jpeg_KiB"] = static_cast<double>(bytes) / 1024;
}

void BM_CaptureAndEncode1080p(benchmark::State& state) { capture_ticks(state, 2560, true); }
BENCHMARK(BM_CaptureAndEncode1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CaptureScaleAndEncodeTo1280(benchmark::State& state) { capture_ticks(state, 1280, true); }
BENCHMARK(BM_CaptureScaleAndEncodeTo1280)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnchangedScreenTick(benchmark::State& state) { capture_ticks(state, 2560, false); }
BENCHMARK(BM_UnchangedScreenTick)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of an unchanged tick: the display copied and compared, row by row, with a copy
// kept from before.
void BM_GrabAndCompare(benchmark::State& state) {
  if (!screen().drawing) return state.SkipWithError("Xvfb could not start");
  platform::X11Screen display;
  auto first = display.grab(0, 0, 1920, 1080);
  const std::size_t row = std::size_t{first.width} * 4;
  std::vector<std::uint8_t> kept(row * first.height);
  for (std::uint32_t y = 0; y < first.height; ++y)
    std::memcpy(kept.data() + row * y, first.data + first.stride * y, row);
  bool same = true;
  for (auto _ : state) {
    auto pixels = display.grab(0, 0, 1920, 1080);
    for (std::uint32_t y = 0; same && y < pixels.height; ++y)
      same = std::memcmp(pixels.data + pixels.stride * y, kept.data() + row * y, row) == 0;
    benchmark::DoNotOptimize(same);
  }
  if (!same) state.SkipWithError("the screen changed");
}
BENCHMARK(BM_GrabAndCompare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return halcyra::bench::run_interleaved(
      argc, argv, 10,
      {{"BM_CaptureScaleAndEncodeTo1280", "BM_CaptureAndEncode1080p"},
       {"BM_UnchangedScreenTick", "BM_GrabAndCompare"}});
}
