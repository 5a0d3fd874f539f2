// The one resampler against pixels worked out by hand, through every filter: a one-pixel
// picture, a picture a row high, a shrink by 1,000, a square on transparency halved, the same
// size, bands on several threads, and the frame path (fixed point) beside the picture path.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/image/image_codec.hpp"
#include "platform/image/resize.hpp"

namespace halcyra::platform {
namespace {

constexpr ResizeFilter kFilters[] = {ResizeFilter::box, ResizeFilter::triangle,
                                     ResizeFilter::catmull_rom, ResizeFilter::mitchell,
                                     ResizeFilter::lanczos3};

struct Rgba {
  int r, g, b, a;
};

RgbaImage filled(std::uint32_t width, std::uint32_t height, Rgba colour) {
  RgbaImage image{width, height, std::string(std::size_t{width} * height * 4, '\0')};
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = static_cast<char>(colour.r);
    image.pixels[i + 1] = static_cast<char>(colour.g);
    image.pixels[i + 2] = static_cast<char>(colour.b);
    image.pixels[i + 3] = static_cast<char>(colour.a);
  }
  return image;
}

unsigned char* at(RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  return reinterpret_cast<unsigned char*>(&image.pixels[(std::size_t{y} * image.width + x) * 4]);
}
Rgba pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const auto* p =
      reinterpret_cast<const unsigned char*>(&image.pixels[(std::size_t{y} * image.width + x) * 4]);
  return {p[0], p[1], p[2], p[3]};
}

std::string text(Rgba c) {
  return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," +
         std::to_string(c.a);
}

bool within(Rgba got, Rgba want, int tolerance) {
  return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
         std::abs(got.b - want.b) <= tolerance && std::abs(got.a - want.a) <= tolerance;
}

// A single pixel made larger is that pixel everywhere (its colour kept under half alpha); a
// flat picture made one pixel is its colour; one pixel stays itself.
TEST(Resize, OnePixelPictures) {
  const Rgba colour{10, 200, 30, 128};
  struct Case {
    std::uint32_t w, h, tw, th;
  } cases[] = {{1, 1, 1, 1}, {1, 1, 3, 2}, {1, 1, 1, 7}, {5, 5, 1, 1}, {9, 1, 1, 1}};
  for (ResizeFilter filter : kFilters)
    for (const Case& c : cases) {
      const RgbaImage out = resize_image(filled(c.w, c.h, colour), c.tw, c.th, filter);
      ASSERT_EQ(out.width, c.tw);
      ASSERT_EQ(out.height, c.th);
      for (std::uint32_t y = 0; y < c.th; ++y)
        for (std::uint32_t x = 0; x < c.tw; ++x)
          EXPECT_TRUE(within(pixel(out, x, y), colour, 0))
              << resize_filter_name(filter) << " " << c.w << "x" << c.h << " to " << c.tw << "x"
              << c.th << " at " << x << "," << y << ": " << text(pixel(out, x, y));
    }
}

// A ramp one row high, halved: the row stays one row (the axis that keeps its size is copied,
// not filtered), and away from the ends every symmetric filter gives the ramp's value at the
// output pixel's centre (source pixels 2i and 2i + 1: 8i + 2). Each end as each filter weights
// the pixels inside the picture.
TEST(Resize, APictureARowHigh) {
  RgbaImage ramp = filled(64, 1, {0, 0, 0, 255});
  for (std::uint32_t x = 0; x < 64; ++x) at(ramp, x, 0)[0] = static_cast<unsigned char>(4 * x);
  struct Ends {
    ResizeFilter filter;
    int first, last;
  } ends[] = {
      {ResizeFilter::box, 2, 250},          // the mean of pixels 0 and 1, 62 and 63
      {ResizeFilter::triangle, 3, 249},     // 3 taps 3/7, 3/7, 1/7 (4 × 3/7 + 8 × 1/7)
      {ResizeFilter::catmull_rom, 1, 251},  // negative far taps pull the ends outwards
      {ResizeFilter::mitchell, 4, 248},    {ResizeFilter::lanczos3, 1, 251},
  };
  for (const Ends& e : ends) {
    const RgbaImage half = resize_image(ramp, 32, 1, e.filter);
    ASSERT_EQ(half.height, 1u);
    const std::uint32_t reach = e.filter == ResizeFilter::lanczos3 ? 3 : 2;
    for (std::uint32_t x = reach; x + reach < 32; ++x)
      EXPECT_NEAR(pixel(half, x, 0).r, 8 * int(x) + 2, 1)
          << resize_filter_name(e.filter) << " at " << x;
    EXPECT_NEAR(pixel(half, 0, 0).r, e.first, 1) << resize_filter_name(e.filter);
    EXPECT_NEAR(pixel(half, 31, 0).r, e.last, 1) << resize_filter_name(e.filter);
    for (std::uint32_t x = 0; x < 32; ++x) ASSERT_EQ(pixel(half, x, 0).a, 255);
    // Made three rows tall, each row is the one row.
    const RgbaImage tall = resize_image(ramp, 64, 3, e.filter);
    for (std::uint32_t y = 0; y < 3; ++y)
      for (std::uint32_t x = 0; x < 64; ++x)
        ASSERT_TRUE(within(pixel(tall, x, y), pixel(ramp, x, 0), 0))
            << resize_filter_name(e.filter) << " at " << x << "," << y;
  }
}

// 4,000 × 3,000 made 4 × 3. A one-pixel checker of an opaque orange and transparent black
// becomes the orange at half alpha in every pixel (premultiplied: the transparent half gives the
// colour nothing; filtered independently it would be half as bright). Blocks of 1,000 × 1,000 of
// their own colours come out as those colours under the box filter.
TEST(Resize, AShrinkByAThousand) {
  RgbaImage checker = filled(4000, 3000, {0, 0, 0, 0});
  for (std::uint32_t y = 0; y < 3000; ++y)
    for (std::uint32_t x = (y & 1); x < 4000; x += 2) {
      unsigned char* p = at(checker, x, y);
      p[0] = 200, p[1] = 100, p[2] = 50, p[3] = 255;
    }
  for (ResizeFilter filter : kFilters) {
    const RgbaImage out = resize_image(checker, 4, 3, filter);
    for (std::uint32_t y = 0; y < 3; ++y)
      for (std::uint32_t x = 0; x < 4; ++x)
        EXPECT_TRUE(within(pixel(out, x, y), {200, 100, 50, 128}, 1))
            << resize_filter_name(filter) << " at " << x << "," << y << ": "
            << text(pixel(out, x, y));
  }
  const RgbaImage plain = resize_image(checker, 4, 3, ResizeFilter::box, ResizeAlpha::independent);
  EXPECT_TRUE(within(pixel(plain, 1, 1), {100, 50, 25, 128}, 1)) << text(pixel(plain, 1, 1));

  RgbaImage blocks = filled(4000, 3000, {0, 0, 0, 255});
  auto colour_of = [](std::uint32_t bx, std::uint32_t by) {
    return Rgba{int(bx * 60 + 10), int(by * 100 + 20), int((bx + by) * 30), 255};
  };
  for (std::uint32_t y = 0; y < 3000; ++y)
    for (std::uint32_t x = 0; x < 4000; ++x) {
      const Rgba c = colour_of(x / 1000, y / 1000);
      unsigned char* p = at(blocks, x, y);
      p[0] = static_cast<unsigned char>(c.r), p[1] = static_cast<unsigned char>(c.g);
      p[2] = static_cast<unsigned char>(c.b);
    }
  const RgbaImage out = resize_image(blocks, 4, 3, ResizeFilter::box);
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 4; ++x)
      EXPECT_TRUE(within(pixel(out, x, y), colour_of(x, y), 0))
          << x << "," << y << ": " << text(pixel(out, x, y));
}

// A shrink past the box reduce's threshold whose last block is partial: 1001 columns in blocks
// of 5 leave one red column in a block of its own, which must weigh as the one column it is.
// The expected reds are Pillow 9.4's `Image.resize((100, 75), filter)` of the same RGBA picture,
// which filters over the pixels themselves (BOX 25, BILINEAR 16, BICUBIC 17, LANCZOS 18 in the
// last column; 0 or 1 before it), and for Mitchell, which Pillow lacks, the same sum over the
// pixels worked out by hand (17). The same along the other axis with a red last row.
TEST(Resize, APartialLastBlockWeighsByItsRealSize) {
  struct Case {
    ResizeFilter filter;
    int last;  // Pillow's red in the last column (row)
  };
  const Case cases[] = {{ResizeFilter::box, 25},
                        {ResizeFilter::triangle, 16},
                        {ResizeFilter::catmull_rom, 17},
                        {ResizeFilter::lanczos3, 18},
                        {ResizeFilter::mitchell, 17}};
  for (bool across : {true, false}) {
    const std::uint32_t w = across ? 1001 : 751, h = across ? 751 : 1001;
    RgbaImage image = filled(w, h, {0, 0, 0, 255});
    for (std::uint32_t i = 0; i < (across ? h : w); ++i) {
      unsigned char* p = across ? at(image, w - 1, i) : at(image, i, h - 1);
      p[0] = 255;
    }
    const std::uint32_t ow = across ? 100 : 75, oh = across ? 75 : 100;
    for (const Case& c : cases) {
      const RgbaImage out = resize_image(image, ow, oh, c.filter);
      for (std::uint32_t k = 0; k < 3; ++k) {
        const std::uint32_t line = (across ? ow : oh) - 3 + k;
        const Rgba got = across ? pixel(out, line, oh / 2) : pixel(out, ow / 2, line);
        const int want = k == 2 ? c.last : 0;
        EXPECT_NEAR(got.r, want, 8) << resize_filter_name(c.filter) << (across ? " column " : " row ")
                                    << line << ": " << text(got);
        EXPECT_EQ(got.g, 0);
        EXPECT_EQ(got.a, 255);
      }
    }
  }
}

// A (30, 144, 255) square on transparent black, halved and shrunk by 3 through every filter:
// every pixel with any alpha has the square's colour, none the darker blend with the black
// under the transparency.
TEST(Resize, ATransparentEdgeHasNoDarkFringe) {
  RgbaImage canvas = filled(60, 60, {0, 0, 0, 0});
  for (std::uint32_t y = 13; y < 47; ++y)
    for (std::uint32_t x = 13; x < 47; ++x) {
      unsigned char* p = at(canvas, x, y);
      p[0] = 30, p[1] = 144, p[2] = 255, p[3] = 255;
    }
  for (ResizeFilter filter : kFilters)
    for (std::uint32_t side : {30u, 20u, 17u}) {
      const RgbaImage out = resize_image(canvas, side, side, filter);
      int partial = 0;
      for (std::uint32_t y = 0; y < side; ++y)
        for (std::uint32_t x = 0; x < side; ++x) {
          const Rgba p = pixel(out, x, y);
          if (p.a == 0) continue;
          partial += p.a < 200;
          EXPECT_TRUE(within({p.r, p.g, p.b, 0}, {30, 144, 255, 0}, 1))
              << resize_filter_name(filter) << " to " << side << " at " << x << "," << y << ": "
              << text(p);
        }
      EXPECT_GT(partial, 0) << resize_filter_name(filter) << " to " << side;
    }
}

// The same size is the picture itself, the colours under transparency included; other sizes
// are refused past the bounds with their texts.
TEST(Resize, TheSameSizeAndTheRefusals) {
  RgbaImage image = filled(3, 2, {5, 6, 7, 0});
  at(image, 1, 1)[3] = 99;
  for (ResizeFilter filter : kFilters)
    EXPECT_EQ(resize_image(image, 3, 2, filter).pixels, image.pixels);
  struct Refusal {
    RgbaImage source;
    std::uint32_t tw, th;
    const char* text;
  } refusals[] = {
      {filled(3, 2, {0, 0, 0, 255}), 0, 2, "image has no pixels"},
      {filled(3, 2, {0, 0, 0, 255}), 3, 0, "image has no pixels"},
      {RgbaImage{3, 2, std::string(23, '\0')}, 3, 2,
       "resize failed: the pixels do not match the size"},
      {filled(1, 1, {0, 0, 0, 255}), 2000000, 1,
       "resize failed: a side of 2000000 pixels is more than the resizer's 1048576"},
  };
  for (const Refusal& r : refusals) {
    try {
      (void)resize_image(r.source, r.tw, r.th, ResizeFilter::mitchell);
      ADD_FAILURE() << r.text;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), r.text);
    }
  }
}

RgbaImage noise(std::uint32_t width, std::uint32_t height, unsigned seed, bool opaque) {
  std::mt19937 rng(seed);
  RgbaImage image{width, height, std::string(std::size_t{width} * height * 4, '\0')};
  for (std::size_t i = 0; i < image.pixels.size(); ++i)
    image.pixels[i] = static_cast<char>(opaque && i % 4 == 3 ? 255 : rng() & 0xFF);
  return image;
}

// Shared out in bands of rows, every filter gives the picture one thread makes.
TEST(Resize, BandsOnSeveralThreadsGiveTheSamePicture) {
  struct Size {
    std::uint32_t w, h, tw, th;
  } sizes[] = {{640, 480, 213, 160}, {300, 700, 600, 1400}, {2000, 50, 40, 49}, {97, 1013, 13, 7}};
  for (const Size& s : sizes) {
    const RgbaImage source = noise(s.w, s.h, s.w, false);
    for (ResizeFilter filter : kFilters) {
      const RgbaImage one = resize_image(source, s.tw, s.th, filter, ResizeAlpha::premultiplied, 1);
      for (unsigned threads : {2u, 3u, 8u})
        ASSERT_EQ(
            resize_image(source, s.tw, s.th, filter, ResizeAlpha::premultiplied, threads).pixels,
            one.pixels)
            << resize_filter_name(filter) << " " << s.w << "x" << s.h << " on " << threads;
    }
  }
}

// The frame path computes the same filters in fixed point: on opaque noise it is the picture
// path within a level or two (the sharpening filters' overshoot carried signed between its
// passes, not cut at zero), whatever the filter and the ratio.
TEST(Resize, TheFramePathIsThePicturePathInFixedPoint) {
  struct Size {
    std::uint32_t w, h, tw, th;
  } sizes[] = {{320, 200, 160, 100}, {333, 211, 90, 57}, {100, 80, 230, 170}};
  for (const Size& s : sizes) {
    const RgbaImage source = noise(s.w, s.h, s.h, true);
    for (ResizeFilter filter : kFilters) {
      const RgbaImage picture =
          resize_image(source, s.tw, s.th, filter, ResizeAlpha::independent, 1);
      std::vector<std::uint8_t> frame(std::size_t{s.tw} * s.th * 4);
      resample_pixels({reinterpret_cast<const std::uint8_t*>(source.pixels.data()),
                       std::size_t{s.w} * 4, s.w, s.h},
                      s.tw, s.th, PixelOrder::rgbx, ResampleLayout::rgba, frame.data(), 1, filter);
      int worst = 0;
      for (std::size_t i = 0; i < frame.size(); ++i)
        worst = std::max(
            worst, std::abs(int{frame[i]} - int{static_cast<unsigned char>(picture.pixels[i])}));
      EXPECT_LE(worst, 2) << resize_filter_name(filter) << " " << s.w << "x" << s.h << " to "
                          << s.tw << "x" << s.th;
    }
  }
}

}  // namespace
}  // namespace halcyra::platform
