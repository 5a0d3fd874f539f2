// Image scaling: a same-size copy reorders the channels, a flat image stays flat at every
// size, the RGBX and RGBA forms are the BGRX and RGB ones with channels swapped, and rows
// padded past the width are read only as far as the width.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "platform/image/resize.hpp"

namespace halcyra::platform {
namespace {

std::vector<std::uint8_t> scaled(const std::vector<std::uint8_t>& image, std::size_t stride,
                                 std::uint32_t w, std::uint32_t h, std::uint32_t tw,
                                 std::uint32_t th, PixelOrder order, ResampleLayout layout,
                                 unsigned threads = 1) {
  std::vector<std::uint8_t> out(std::size_t{tw} * th * (layout == ResampleLayout::rgba ? 4 : 3));
  resample_pixels({image.data(), stride, w, h}, tw, th, order, layout, out.data(), threads);
  return out;
}

TEST(Resample, ChannelOrdersLayoutsAndFlatAreas) {
  // Same size: B, G, R, X becomes R, G, B.
  std::vector<std::uint8_t> one = {1, 2, 3, 9, 4, 5, 6, 9};
  EXPECT_EQ(scaled(one, 8, 2, 1, 2, 1, PixelOrder::bgrx, ResampleLayout::rgb),
            (std::vector<std::uint8_t>{3, 2, 1, 6, 5, 4}));
  EXPECT_EQ(scaled(one, 8, 2, 1, 2, 1, PixelOrder::rgbx, ResampleLayout::rgba),
            (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));

  struct Size {
    std::uint32_t w, h, tw, th;
  } sizes[] = {{1920, 1080, 240, 135}, {101, 37, 50, 18}, {33, 17, 7, 5}, {64, 64, 42, 42}};
  std::mt19937 rng(5);
  for (const auto& s : sizes) {
    const std::size_t stride = std::size_t{s.w} * 4 + 12;
    std::vector<std::uint8_t> flat(stride * s.h, 0xEE);  // padding that must not show
    std::vector<std::uint8_t> noise(stride * s.h);
    for (std::uint32_t y = 0; y < s.h; ++y)
      for (std::uint32_t x = 0; x < s.w; ++x) {
        std::uint8_t* p = &flat[y * stride + x * 4];
        p[0] = 10, p[1] = 20, p[2] = 30, p[3] = 0;
        for (int k = 0; k < 4; ++k) noise[y * stride + x * 4 + k] = static_cast<std::uint8_t>(rng());
      }
    auto flat_rgb = scaled(flat, stride, s.w, s.h, s.tw, s.th, PixelOrder::bgrx, ResampleLayout::rgb);
    for (std::size_t i = 0; i < flat_rgb.size(); i += 3)
      ASSERT_EQ((std::vector<int>{flat_rgb[i], flat_rgb[i + 1], flat_rgb[i + 2]}),
                (std::vector<int>{30, 20, 10}))
          << s.w << " at " << i;
    auto rgb = scaled(noise, stride, s.w, s.h, s.tw, s.th, PixelOrder::bgrx, ResampleLayout::rgb);
    auto rgba = scaled(noise, stride, s.w, s.h, s.tw, s.th, PixelOrder::rgbx, ResampleLayout::rgba);
    for (std::size_t i = 0; i < std::size_t{s.tw} * s.th; ++i) {
      ASSERT_EQ(rgba[4 * i], rgb[3 * i + 2]) << s.w;
      ASSERT_EQ(rgba[4 * i + 1], rgb[3 * i + 1]) << s.w;
      ASSERT_EQ(rgba[4 * i + 2], rgb[3 * i]) << s.w;
      ASSERT_EQ(rgba[4 * i + 3], 255) << s.w;
    }
  }
}

// Shared out in bands of rows, the picture is the one a single thread makes, whatever the
// band edges (the first pass writes one value past each band's end).
TEST(Resample, BandsOnSeveralThreadsGiveTheSamePicture) {
  struct Size {
    std::uint32_t w, h, tw, th;
  } sizes[] = {{1920, 1080, 1280, 720}, {1000, 700, 333, 257}, {300, 260, 299, 259}};
  std::mt19937 rng(6);
  for (const auto& s : sizes) {
    const std::size_t stride = std::size_t{s.w} * 4;
    std::vector<std::uint8_t> noise(stride * s.h);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    for (auto layout : {ResampleLayout::rgb, ResampleLayout::rgba}) {
      auto one = scaled(noise, stride, s.w, s.h, s.tw, s.th, PixelOrder::bgrx, layout);
      for (unsigned threads : {2u, 3u, 4u, 7u})
        ASSERT_EQ(scaled(noise, stride, s.w, s.h, s.tw, s.th, PixelOrder::bgrx, layout, threads), one)
            << s.w << "x" << s.h << " on " << threads;
    }
  }
}

}  // namespace
}  // namespace halcyra::platform
