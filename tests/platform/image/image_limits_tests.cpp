// What a decode holds and how long it runs, past the checks of what headers declare: libpng's
// own chunk memory, camera photos counted at what libjpeg-turbo really holds, the scans of a
// progressive JPEG, a caller's stop, TIFF strips that are not there and the budget's text for
// any size. Peak memory is measured as the process's resident peak around the decode.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/image/image_codec.hpp"
#include "tests/support/picture_files.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::platform {
namespace {

using testing::added_peak_mib;

std::string error_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const util::Error& e) {
    return e.what();
  }
  return "";
}

// A PNG of 1,000 zTXt chunks, each 3 MB of text deflated to 3 KB (a 3 MB file): libpng neither
// inflates nor keeps them, through every way in.
TEST(ImageLimits, CompressedTextsOfAPngCostNothing) {
  const std::string png = testing::png_of_compressed_texts(1000, 3'000'000);
  ASSERT_GT(png.size(), 2'500'000u);
  ASSERT_LT(png.size(), 4'000'000u);
  testing::TempDir dir;
  const auto path = dir.path() / "texts.png";
  util::write_file(path, png);
  (void)decode_png(testing::png_of_compressed_texts(1, 10));  // libpng loaded before measuring
  struct Way {
    const char* name;
    std::function<RgbaImage()> decode;
  };
  const Way ways[] = {
      {"decode_image_file", [&] { return decode_image_file(path); }},
      {"decode_image_rgba", [&] { return decode_image_rgba(png); }},
      {"decode_png", [&] { return decode_png(png); }},
  };
  for (const Way& way : ways) {
    RgbaImage image;
    const auto mib = added_peak_mib([&] { image = way.decode(); });
    std::printf("%s of a %zu-byte PNG of 1000 zTXt chunks: %llu MiB over the resident size\n",
                way.name, png.size(), static_cast<unsigned long long>(mib));
    EXPECT_EQ(image.width, 16u) << way.name;
    EXPECT_EQ(static_cast<unsigned char>(image.pixels[16 * 4 * 5]), 5 * 16) << way.name;
    EXPECT_LT(mib, 600u) << way.name;
  }
}

struct Camera {
  const char* name;
  std::uint32_t width, height;
  bool progressive;
};

class CameraPhotos : public ::testing::TestWithParam<Camera> {};

// Camera photos (4:2:0, baseline and progressive) open through the file and the content
// decoders within the budget, each under 1.5 GiB of peak; the figures are printed.
TEST_P(CameraPhotos, OpenWithinTheBudget) {
  const Camera& c = GetParam();
  testing::TempDir dir;
  const auto path = dir.path() / "photo.jpg";
  testing::write_camera_jpeg(path, c.width, c.height, c.progressive);
  RgbaImage rgba;
  const auto file_mib = added_peak_mib([&] { rgba = decode_image_file(path); });
  ASSERT_EQ(rgba.width, c.width);
  ASSERT_EQ(rgba.height, c.height);
  // Near the ramps' colours (the pattern in blue is left out: chroma is subsampled).
  const std::size_t middle = (std::size_t{c.height / 2} * c.width + c.width / 2) * 4;
  EXPECT_NEAR(static_cast<unsigned char>(rgba.pixels[middle]), 127, 12);
  EXPECT_NEAR(static_cast<unsigned char>(rgba.pixels[middle + 1]), 127, 12);
  rgba = {};
  const std::string bytes = util::read_file(path);
  DecodedPixels decoded;
  const auto content_mib = added_peak_mib([&] { decoded = decode_image_content(bytes); });
  EXPECT_EQ(decoded.channels, 3);
  EXPECT_EQ(decoded.width, c.width);
  std::printf("%s %ux%u (%zu bytes): %llu MiB peak as RGBA from the file, %llu MiB as RGB\n",
              c.name, c.width, c.height, bytes.size(),
              static_cast<unsigned long long>(file_mib),
              static_cast<unsigned long long>(content_mib));
  EXPECT_LT(file_mib, 1536u);
  EXPECT_LT(content_mib, 1536u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CameraPhotos,
    ::testing::Values(Camera{"24 MP baseline", 6000, 4000, false},
                      Camera{"45 MP baseline", 8192, 5464, false},
                      Camera{"45 MP progressive", 8192, 5464, true},
                      Camera{"61 MP baseline", 9504, 6336, false},
                      Camera{"61 MP progressive", 9504, 6336, true}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

// A 100 MP PNG (10000 × 10000) fits the budget (RGBA, two rows and libpng's chunk bound: about
// 390 MiB), and opens the same through the file and the content decoders.
TEST(ImageLimits, AHundredMegapixelPngOpensThroughEveryDecoder) {
  constexpr std::uint32_t kSide = 10000;
  std::string png;
  {
    PngRowWriter writer(&png, kSide, kSide, {.grey = false, .fast_compression = true});
    writer.write_header();
    std::string row(std::size_t{kSide} * 4, '\0');
    for (std::uint32_t y = 0; y < kSide; ++y) {
      for (std::uint32_t x = 0; x < kSide; ++x) {
        row[x * 4] = char(x);
        row[x * 4 + 1] = char(y);
        row[x * 4 + 2] = char(x ^ y);
        row[x * 4 + 3] = char(255);
      }
      writer.write_row(row);
    }
    writer.finish();
  }
  testing::TempDir dir;
  util::write_file(dir.path() / "big.png", png);
  struct Way {
    const char* name;
    std::function<RgbaImage()> decode;
  };
  const Way ways[] = {
      {"decode_image_file", [&] { return decode_image_file(dir.path() / "big.png"); }},
      {"decode_image_rgba", [&] { return decode_image_rgba(png); }},
  };
  for (const Way& way : ways) {
    RgbaImage image;
    const auto mib = added_peak_mib([&] { image = way.decode(); });
    std::printf("%s of a 100 MP PNG: %llu MiB peak\n", way.name,
                static_cast<unsigned long long>(mib));
    ASSERT_EQ(image.width, kSide) << way.name;
    const std::size_t at = (std::size_t{7777} * kSide + 1234) * 4;
    EXPECT_EQ(static_cast<unsigned char>(image.pixels[at + 2]), (1234 ^ 7777) & 0xff) << way.name;
    EXPECT_LT(mib, 1536u) << way.name;
  }
}

// A progressive JPEG of 8000 × 5000 and 20,000 scans is refused at its 101st, within moments.
TEST(ImageLimits, ScansOfAProgressiveJpegAreLimited) {
  const std::string jpeg = testing::many_scans_jpeg(8000, 5000, 20000);
  const auto start = std::chrono::steady_clock::now();
  const std::string error = error_of([&] { (void)decode_image_rgba(jpeg); });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("a %zu-byte JPEG of 20000 scans refused in %.2f s\n", jpeg.size(), seconds);
  EXPECT_EQ(error, "JPEG decoding failed: more than 100 scans");
  EXPECT_LT(seconds, 5.0);
  // The same picture with fewer scans than the limit decodes.
  const RgbaImage few = decode_image_rgba(testing::many_scans_jpeg(200, 150, 60));
  EXPECT_EQ(few.width, 200u);
}

// A decode ends when its caller's time is up: a stop raised while it runs, a deadline passed.
TEST(ImageLimits, ADecodeEndsAtItsCallersStop) {
  testing::TempDir dir;
  const auto path = dir.path() / "photo.jpg";
  testing::write_camera_jpeg(path, 8192, 5464, true);
  const std::string jpeg = util::read_file(path);
  std::stop_source source;
  DecodeStop stop{source.get_token()};
  std::string error;
  std::chrono::steady_clock::time_point ended;
  std::thread decoder([&] {
    error = error_of([&] { (void)decode_image_rgba(jpeg, stop); });
    ended = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto raised = std::chrono::steady_clock::now();
  source.request_stop();
  decoder.join();
  EXPECT_EQ(error, "JPEG decoding failed: stopped (the caller's time is up)");
  EXPECT_LT(std::chrono::duration<double>(ended - raised).count(), 1.0);
  DecodeStop past;
  past.deadline = std::chrono::steady_clock::now();
  const std::string png = encode_png(RgbaImage{64, 64, std::string(64 * 64 * 4, '\x10')});
  EXPECT_EQ(error_of([&] { (void)decode_image_rgba(png, past); }),
            "PNG decoding failed: stopped (the caller's time is up)");
}


// A little-endian TIFF of one directory: width × height, 8-bit RGB, uncompressed, one strip
// whose offset and byte count are given.
std::string tiff_claiming(std::uint32_t width, std::uint32_t height, std::uint32_t strip_offset,
                          std::uint32_t strip_bytes) {
  std::string t = std::string("II*\0", 4);
  testing::put_le32(t, 8);
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  const Entry entries[] = {{256, 4, 1, width},       {257, 4, 1, height}, {258, 3, 1, 8},
                           {259, 3, 1, 1},           {262, 3, 1, 2},      {273, 4, 1, strip_offset},
                           {277, 3, 1, 3},           {278, 4, 1, height}, {279, 4, 1, strip_bytes},
                           {284, 3, 1, 1}};
  testing::put_le16(t, sizeof entries / sizeof entries[0]);
  for (const Entry& e : entries) {
    testing::put_le16(t, e.tag);
    testing::put_le16(t, e.type);
    testing::put_le32(t, e.count);
    testing::put_le32(t, e.value);
  }
  testing::put_le32(t, 0);
  t.resize(198, '\x55');
  return t;
}

// Lies and sizes answered in the codec's own text before anything of the claimed size is held.
TEST(ImageLimits, ClaimsAreAnsweredInOurOwnText) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string starts;
  };
  std::string huge_png = std::string("\x89PNG\r\n\x1a\n", 8);
  {
    std::string ihdr;
    testing::put_be32(ihdr, 0x7fffffff);
    testing::put_be32(ihdr, 0x7fffffff);
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    huge_png += testing::png_chunk("IHDR", ihdr) + testing::png_chunk("IEND", "");
  }
  // (2^31 - 1)^2 RGBA pixels, two rows and libpng's chunk bound, rounded up to MiB.
  const unsigned __int128 side = 0x7fffffff;
  const unsigned __int128 bytes = side * side * 4 + (side * 4 + 1) * 2 + (8u << 20);
  const std::string need = std::to_string(std::uint64_t((bytes >> 20) + ((bytes & 0xfffff) != 0)));
  ASSERT_EQ(need, "17592186044424");
  const Case cases[] = {
      {"TIFF of 198 bytes claiming 8000x8000, its strip past the end",
       tiff_claiming(8000, 8000, 180, 192'000'000),
       "TIFF decoding failed: the data is cut short (198 bytes where the picture needs at least"},
      // libtiff takes a single raw strip's count from the claim when the file's is too small.
      {"TIFF whose strip is inside the file but far too short",
       tiff_claiming(8000, 8000, 150, 40),
       "TIFF decoding failed: the data is cut short (198 bytes where the picture needs at least "
       "192000150)"},
      {"PNG of 2^31-1 square", huge_png,
       "PNG decoding failed: 2147483647x2147483647 pixels need " + need +
           " MiB, more than the 512 MiB decode budget"},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto mib = added_peak_mib([&] { error = error_of([&] { (void)decode_image_rgba(c.bytes); }); });
    EXPECT_EQ(error.rfind(c.starts, 0), 0u) << c.name << ": " << error;
    EXPECT_LT(mib, 32u) << c.name;
  }
}

}  // namespace
}  // namespace halcyra::platform
