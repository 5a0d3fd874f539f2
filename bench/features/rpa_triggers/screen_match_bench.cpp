// Template search of a 64 × 64 template on a 1920 × 1080 screen of random 4-pixel blocks, the
// scaling to 1280 included: the fast scan against the plain scan of every position (the
// reference, same result). Wall time; 7 interleaved repetitions, the ratio of the medians
// printed at the end.
#include <benchmark/benchmark.h>

#include <random>

#include "bench/support/interleaved_main.hpp"

#include "features/rpa_triggers/screen_match.hpp"

using namespace halcyra;

namespace {

platform::RgbaImage noise_screen() {
  std::mt19937 rng(3);
  platform::RgbaImage image;
  image.width = 1920;
  image.height = 1080;
  image.pixels.resize(std::size_t{1920} * 1080 * 4);
  std::vector<std::uint8_t> cells((1920 / 4) * (1080 / 4) * 3);
  for (auto& c : cells) c = static_cast<std::uint8_t>(rng());
  for (std::uint32_t y = 0; y < 1080; ++y)
    for (std::uint32_t x = 0; x < 1920; ++x) {
      char* p = image.pixels.data() + (std::size_t{y} * 1920 + x) * 4;
      const std::uint8_t* c = &cells[((y / 4) * (1920 / 4) + x / 4) * 3];
      p[0] = static_cast<char>(c[0]);
      p[1] = static_cast<char>(c[1]);
      p[2] = static_cast<char>(c[2]);
      p[3] = static_cast<char>(255);
    }
  return image;
}

platform::RgbaImage cut(const platform::RgbaImage& screen, std::uint32_t x, std::uint32_t y) {
  platform::RgbaImage t;
  t.width = t.height = 64;
  t.pixels.resize(64 * 64 * 4);
  for (std::uint32_t j = 0; j < 64; ++j)
    std::copy_n(screen.pixels.data() + ((std::size_t{y} + j) * screen.width + x) * 4, 64 * 4,
                t.pixels.data() + j * 64 * 4);
  return t;
}

const platform::RgbaImage& screen() {
  static const platform::RgbaImage s = noise_screen();
  return s;
}

void check_same() {
  static bool done = false;
  if (done) return;
  done = true;
  auto t = cut(screen(), 1200, 600);
  auto a = rpa_triggers::match_template(screen(), t, 0.85f);
  auto b = rpa_triggers::match_template_plain(screen(), t, 0.85f);
  if (a.found != b.found || a.x != b.x || a.y != b.y) {
    std::fprintf(stderr, "results differ: %d,%d vs %d,%d\n", a.x, a.y, b.x, b.y);
    std::abort();
  }
}

void BM_FastScan(benchmark::State& state) {
  check_same();
  auto t = cut(screen(), 1200, 600);
  for (auto _ : state) benchmark::DoNotOptimize(rpa_triggers::match_template(screen(), t, 0.85f));
}
BENCHMARK(BM_FastScan)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_PlainScan(benchmark::State& state) {
  auto t = cut(screen(), 1200, 600);
  for (auto _ : state)
    benchmark::DoNotOptimize(rpa_triggers::match_template_plain(screen(), t, 0.85f));
}
BENCHMARK(BM_PlainScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return halcyra::bench::run_interleaved(argc, argv, 7, {{"BM_FastScan", "BM_PlainScan"}});
}
