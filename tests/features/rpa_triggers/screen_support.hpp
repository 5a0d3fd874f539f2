// Pictures for the screen tests: a cut of an image, and a root window of random blocks on the
// test's X display, so that a cut of the screen is found in one place only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/child_process.hpp"
#include "platform/image/image_codec.hpp"
#include "util/files.hpp"

namespace halcyra::rpa_triggers::testing {

inline platform::RgbaImage crop(const platform::RgbaImage& image, std::uint32_t x,
                                std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  platform::RgbaImage out;
  out.width = w;
  out.height = h;
  out.pixels.resize(std::size_t{w} * h * 4);
  for (std::uint32_t j = 0; j < h; ++j)
    std::copy_n(image.pixels.data() + ((std::size_t{y} + j) * image.width + x) * 4, w * 4,
                out.pixels.data() + std::size_t{j} * w * 4);
  return out;
}

// Random black and white blocks of 6 pixels over the whole 1920 × 1080 root window.
inline void set_random_root(const std::filesystem::path& dir, unsigned seed) {
  std::mt19937 rng(seed);
  const int w = 1920, h = 1080;
  std::vector<std::uint8_t> blocks((w / 6) * (h / 6));
  for (auto& b : blocks) b = rng() & 1;
  std::string xbm = "#define s_width 1920\n#define s_height 1080\nstatic unsigned char s_bits[] = {\n";
  for (int y = 0; y < h; ++y)
    for (int bx = 0; bx < w / 8; ++bx) {
      int byte = 0;
      for (int k = 0; k < 8; ++k)
        if (blocks[(y / 6) * (w / 6) + (bx * 8 + k) / 6]) byte |= 1 << k;
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%02x,", byte);
      xbm += hex;
    }
  xbm += "};\n";
  util::write_file(dir / "screen.xbm", xbm);
  platform::ChildOptions set_root;
  set_root.argv = {"xsetroot", "-bitmap", (dir / "screen.xbm").string(), "-fg", "black", "-bg",
                   "white"};
  ASSERT_EQ(platform::run_child_to_end(set_root, std::nullopt, std::chrono::seconds(20)).exit_code, 0);
}

}  // namespace halcyra::rpa_triggers::testing
