// The one resampler (platform::resize_image) beside Pillow's Image.resize on the same
// photograph-like picture (2400 × 1600 RGBA, made here: smooth gradients, noise and hard-edged
// shapes), every filter, shrunk by 2, 3.7 and 10 and enlarged by 2. Rounds interleave: in each,
// every case once by us on one thread (the same work as Pillow's one thread), once by us as the
// callers get it (threads as the picture is worth), then every case by Pillow in one python3
// run that times each resize alone. Prints the medians, the ratio to Pillow's, and the PSNR of
// our picture against Pillow's (see README.md, "Image resizing").
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/removed_at_exit.hpp"
#include "bench/support/timing.hpp"
#include "platform/image/resize.hpp"
#include "platform/process/child_process.hpp"
#include "util/files.hpp"

namespace fs = std::filesystem;
using namespace halcyra;

namespace {

constexpr std::uint32_t kWidth = 2400, kHeight = 1600;

std::uint8_t byte(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

platform::RgbaImage photograph_like() {
  platform::RgbaImage image{kWidth, kHeight, std::string(std::size_t{kWidth} * kHeight * 4, '\0')};
  std::mt19937 rng(2024);
  std::normal_distribution<double> grain(0, 6);
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const double u = x / double(kWidth), v = y / double(kHeight);
      // A sky-to-ground sweep with soft waves, like light across a scene.
      double r = 90 + 110 * v + 25 * std::sin(6 * u + 2 * v);
      double g = 120 + 60 * std::cos(4 * u) * (1 - v) + 20 * std::sin(9 * v);
      double b = 200 - 140 * v + 30 * std::sin(3 * u * v * 10);
      // Hard edges: discs and bars of flat colour, and a fine texture in one corner.
      const double dx = x - 700.0, dy = y - 500.0;
      if (dx * dx + dy * dy < 260.0 * 260.0) r = 230, g = 40, b = 30;
      if (std::abs(int(x) - 1700) < 60 && y > 300 && y < 1400) r = g = b = 20;
      if ((x / 40 + y / 40) % 2 == 0 && x > 1900 && y > 1100) r = g = b = 245;
      if (x < 500 && y > 1200) r = g = b = 128 + 100 * std::sin(x * 0.9) * std::sin(y * 0.7);
      const double n = grain(rng);
      std::uint8_t* p =
          reinterpret_cast<std::uint8_t*>(&image.pixels[(std::size_t{y} * kWidth + x) * 4]);
      p[0] = byte(r + n);
      p[1] = byte(g + n);
      p[2] = byte(b + n);
      p[3] = 255;
    }
  return image;
}

struct Case {
  platform::ResizeFilter filter;
  const char* factor;
  std::uint32_t width, height;
  std::string key() const {
    return std::string(platform::resize_filter_name(filter)) + ":" + std::to_string(width) + ":" +
           std::to_string(height);
  }
};

double psnr(const std::string& ours, const std::string& theirs) {
  if (ours.size() != theirs.size()) return -1;
  double squares = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d =
        double(static_cast<unsigned char>(ours[i])) - static_cast<unsigned char>(theirs[i]);
    squares += d * d;
    ++count;
  }
  if (squares == 0) return INFINITY;
  return 10 * std::log10(255.0 * 255.0 / (squares / double(count)));
}

// The python3 that has Pillow: $PYTHON, else python3 on PATH, else the system's.
std::string python_with_pillow() {
  std::vector<std::string> candidates;
  if (const char* chosen = std::getenv("PYTHON")) candidates.emplace_back(chosen);
  candidates.emplace_back("python3");
  candidates.emplace_back("/usr/bin/python3");
  for (const auto& python : candidates)
    if (platform::run_capture({python, "-c", "import PIL"}).exit_code == 0) return python;
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string python = python_with_pillow();
  if (python.empty()) {
    std::fprintf(stderr, "Pillow not found (Debian: python3-pil; or set PYTHON)\n");
    return 1;
  }
  bench::RemovedAtExit work(fs::temp_directory_path() /
                            ("resize_bench_" + std::to_string(::getpid())));
  fs::create_directories(work.path());
  const platform::RgbaImage picture = photograph_like();
  const fs::path raw = work.path() / "picture.raw";
  util::write_file(raw, picture.pixels);

  std::vector<Case> cases;
  struct Size {
    const char* factor;
    std::uint32_t width, height;
  } sizes[] = {
      {"/2", kWidth / 2, kHeight / 2},
      {"/3.7", std::uint32_t(std::lround(kWidth / 3.7)), std::uint32_t(std::lround(kHeight / 3.7))},
      {"/10", kWidth / 10, kHeight / 10},
      {"x2", kWidth * 2, kHeight * 2}};
  for (auto filter : {platform::ResizeFilter::box, platform::ResizeFilter::triangle,
                      platform::ResizeFilter::catmull_rom, platform::ResizeFilter::mitchell,
                      platform::ResizeFilter::lanczos3})
    for (const Size& s : sizes) cases.push_back({filter, s.factor, s.width, s.height});

  std::map<std::string, std::vector<double>> one_thread, threaded, pillow;
  std::map<std::string, std::string> ours_pixels;
  for (int round = 0; round < rounds; ++round) {
    for (const Case& c : cases) {
      platform::RgbaImage out;
      one_thread[c.key()].push_back(bench::seconds_of([&] {
        out = platform::resize_image(picture, c.width, c.height, c.filter,
                                     platform::ResizeAlpha::premultiplied, 1);
      }));
      if (round == 0) ours_pixels[c.key()] = out.pixels;
      threaded[c.key()].push_back(bench::seconds_of(
          [&] { out = platform::resize_image(picture, c.width, c.height, c.filter); }));
    }
    std::vector<std::string> argv_pillow = {python,
                                            PILLOW_RESIZE_SCRIPT,
                                            raw.string(),
                                            std::to_string(kWidth),
                                            std::to_string(kHeight),
                                            round == 0 ? work.path().string() : "-"};
    for (const Case& c : cases) argv_pillow.push_back(c.key());
    const auto done = platform::run_capture(argv_pillow);
    if (done.exit_code != 0) {
      std::fprintf(stderr, "Pillow failed: %s\n", done.stderr_text.c_str());
      return 1;
    }
    std::istringstream lines(done.stdout_text);
    std::string name, w, h;
    double seconds;
    while (lines >> name >> w >> h >> seconds) pillow[name + ":" + w + ":" + h].push_back(seconds);
  }

  std::printf("%u x %u RGBA, %d interleaved rounds, medians\n", kWidth, kHeight, rounds);
  std::printf("%-12s %-5s %-11s %10s %10s %10s %7s %9s\n", "filter", "size", "to", "ours 1 thr",
              "ours", "Pillow", "ratio", "PSNR dB");
  for (const Case& c : cases) {
    const std::string key = c.key();
    const std::string theirs = util::read_file(
        work.path() / (std::string(platform::resize_filter_name(c.filter)) + "-" +
                       std::to_string(c.width) + "x" + std::to_string(c.height) + ".raw"));
    const double mine = bench::median(one_thread[key]), peer = bench::median(pillow[key]);
    std::printf("%-12s %-5s %5ux%-5u %8.1fms %8.1fms %8.1fms %6.2fx %9.1f\n",
                std::string(platform::resize_filter_name(c.filter)).c_str(), c.factor, c.width,
                c.height, mine * 1e3, bench::median(threaded[key]) * 1e3, peer * 1e3, mine / peer,
                psnr(ours_pixels[key], theirs));
  }
  std::printf("(Pillow has no Mitchell filter: the mitchell rows set ours against its bicubic)\n");
  return 0;
}
