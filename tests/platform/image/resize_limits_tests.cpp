// Resizing at the library's limits: a table of sizes and ratios (large shrinks on either axis
// or both, ratios about the box reduce's threshold, enlargements, sides at and past the
// resizer's bound) through every filter, alpha premultiplied or not. Each either answers the exact size, a flat colour
// kept flat, or refuses with the resizer's text; none reaches an assertion or, built with
// -DHALCYRA_SANITIZE=ON, a sanitizer report.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/image/image_codec.hpp"
#include "platform/image/resize.hpp"
#include "util/error.hpp"

namespace halcyra::platform {
namespace {

RgbaImage flat(std::uint32_t width, std::uint32_t height, std::uint8_t alpha) {
  RgbaImage image{width, height, {}};
  image.pixels.resize(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = static_cast<char>(200);
    image.pixels[i + 1] = static_cast<char>(100);
    image.pixels[i + 2] = static_cast<char>(50);
    image.pixels[i + 3] = static_cast<char>(alpha);
  }
  return image;
}

bool near(unsigned char value, int expected) { return std::abs(int{value} - expected) <= 1; }

TEST(ResizeLimits, SizesAndRatiosAnswerOrRefuseThroughEveryFilter) {
  struct Case {
    std::uint32_t w, h, tw, th;
    bool refused;
  } cases[] = {
      {1024, 65536, 1024, 2, false},     // the shrink that overflowed the library's ring buffer
      {1024, 65536, 1024, 1, false},
      {65536, 16, 1, 16, false},         // the same across
      {16384, 4096, 3, 1, false},        // both axes at once
      {100, 400, 100, 100, false},       // exactly the threshold: the library alone
      {100, 401, 100, 100, false},       // just past it: a box reduce by 2
      {97, 1013, 13, 7, false},          // primes, ratios of 7.5 and 145
      {5, 5, 1, 1, false},
      {1, 1, 1000, 700, false},          // enlargements
      {3, 2, 1048576, 1, false},         // a target side at the bound
      {1, 1, 1048577, 1, true},          // one past it
      {4194304, 1, 1048576, 1, true},    // a source side past it with no room to reduce
      {4194304, 1, 1000, 1, false},      // ... and with room
      {2, 1048576, 2, 1048576, false},   // a copy at the bound
  };
  for (const Case& c : cases) {
    for (std::uint8_t alpha : {std::uint8_t{255}, std::uint8_t{128}}) {
      const RgbaImage source = flat(c.w, c.h, alpha);
      for (const auto& [filter, alpha_mode] :
           {std::pair{ResizeFilter::catmull_rom, ResizeAlpha::premultiplied},
            std::pair{ResizeFilter::mitchell, ResizeAlpha::independent},
            std::pair{ResizeFilter::lanczos3, ResizeAlpha::premultiplied},
            std::pair{ResizeFilter::box, ResizeAlpha::premultiplied},
            std::pair{ResizeFilter::triangle, ResizeAlpha::independent}}) {
        const std::string what = std::string(resize_filter_name(filter)) + " " +
                                 std::to_string(c.w) + "x" +
                                 std::to_string(c.h) + " to " + std::to_string(c.tw) + "x" +
                                 std::to_string(c.th) + " alpha " + std::to_string(alpha);
        RgbaImage out;
        try {
          out = resize_image(source, c.tw, c.th, filter, alpha_mode);
        } catch (const util::Error& e) {
          EXPECT_TRUE(c.refused) << what << ": " << e.what();
          EXPECT_NE(std::string(e.what()).find("more than the resizer's 1048576"),
                    std::string::npos)
              << what << ": " << e.what();
          continue;
        }
        ASSERT_FALSE(c.refused) << what;
        ASSERT_EQ(out.width, c.tw) << what;
        ASSERT_EQ(out.height, c.th) << what;
        ASSERT_EQ(out.pixels.size(), std::size_t{c.tw} * c.th * 4) << what;
        for (std::size_t i : {std::size_t{0}, out.pixels.size() / 8 * 4, out.pixels.size() - 4}) {
          const auto* p = reinterpret_cast<const unsigned char*>(out.pixels.data() + i);
          EXPECT_TRUE(near(p[0], 200) && near(p[1], 100) && near(p[2], 50) && near(p[3], alpha))
              << what << " at " << i / 4 << ": " << int{p[0]} << "," << int{p[1]} << ","
              << int{p[2]} << "," << int{p[3]};
        }
      }
    }
  }
}

// A shrink through the box reduce keeps where things are: a picture opaque black above and
// see-through white below made 2 rows tall is a dark opaque row over a light see-through one
// (the cubic reaching a little across the middle); under the alpha-weighted filter the
// see-through half gives the colour nothing.
TEST(ResizeLimits, ALargeShrinkKeepsItsHalvesApart) {
  RgbaImage image{64, 65536, std::string(std::size_t{64} * 65536 * 4, '\0')};
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    const bool lower = i >= image.pixels.size() / 2;
    image.pixels[i] = image.pixels[i + 1] = image.pixels[i + 2] = lower ? '\xff' : '\0';
    image.pixels[i + 3] = lower ? '\x00' : '\xff';
  }
  // Lower half white but see-through: weighted, the colour is the black of the opaque half.
  const RgbaImage weighted = resize_image(image, 64, 2, ResizeFilter::catmull_rom);
  const auto* w = reinterpret_cast<const unsigned char*>(weighted.pixels.data());
  EXPECT_LE(w[0], 1);
  EXPECT_GE(w[3], 200);
  EXPECT_LE(w[64 * 4 + 3], 50);
  const RgbaImage plain =
      resize_image(image, 64, 2, ResizeFilter::mitchell, ResizeAlpha::independent);
  const auto* p = reinterpret_cast<const unsigned char*>(plain.pixels.data());
  EXPECT_LE(p[0], 50);
  EXPECT_GE(p[64 * 4], 200);
  EXPECT_LE(p[64 * 4 + 3], 50);
}

}  // namespace
}  // namespace halcyra::platform
