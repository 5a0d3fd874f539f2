// Page images stitched into one tall PNG, in memory and streamed into a file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "features/office/stitch.hpp"
#include "platform/image/image_codec.hpp"
#include "stb_image_write.h"
#include "tests/features/office/area_app.hpp"
#include "tests/support/picture_files.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/files.hpp"

namespace halcyra::office {
namespace {

namespace fs = std::filesystem;
using json::Json;

// A PNG of one colour, its last row another colour so the seams can be checked.
std::string solid_png(std::uint32_t w, std::uint32_t h, unsigned char r, unsigned char g) {
  platform::RgbaImage image{w, h, std::string(std::size_t(w) * h * 4, '\0')};
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
    bool last_row = i / w == h - 1;
    image.pixels[i * 4] = char(last_row ? 7 : r);
    image.pixels[i * 4 + 1] = char(g);
    image.pixels[i * 4 + 2] = char(i % 251);
    image.pixels[i * 4 + 3] = char(255);
  }
  return platform::encode_png(image);
}

// The red channel of the pixel at (x, y).
int red_at(const platform::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  return static_cast<unsigned char>(image.pixels[(std::size_t(y) * image.width + x) * 4]);
}

// The PNG's chunk types in order, a run of IDAT chunks given once: a PNG with no ancillary
// chunk reads "IHDR IDAT IEND".
std::string chunk_types(const std::string& png) {
  std::string types;
  if (png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return "not a PNG";
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const auto byte = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(png[i])); };
    const std::uint32_t length = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    const std::string type = png.substr(at + 4, 4);
    if (!(type == "IDAT" && types.ends_with("IDAT"))) types += (types.empty() ? "" : " ") + type;
    at += 12 + std::size_t(length);
  }
  return types;
}

void expect_stitched(const platform::RgbaImage& image) {
  ASSERT_EQ(image.width, 800u);
  ASSERT_EQ(image.height, 1000u);
  EXPECT_EQ(red_at(image, 0, 0), 200);
  EXPECT_EQ(red_at(image, 799, 598), 200);
  EXPECT_EQ(red_at(image, 5, 599), 7);    // the first chunk's last row
  EXPECT_EQ(red_at(image, 5, 600), 30);   // the second chunk's first row
  EXPECT_EQ(red_at(image, 799, 999), 7);  // and its last
  // The blue channel carries each chunk's own pixel order.
  EXPECT_EQ(static_cast<unsigned char>(image.pixels[(600 * 800 + 3) * 4 + 2]), 3);
}

class OfficeStitchTest : public ::testing::Test {
 protected:
  std::string top_ = solid_png(800, 600, 200, 1);
  std::string bottom_ = solid_png(800, 400, 30, 2);
  testing::TempDir dir_;
  OfficeApp app_;
};

TEST_F(OfficeStitchTest, InMemoryJoinsChunksTopToBottom) {
  auto r =
      app_.invoke("officeFileStitchPngVertical",
                  {{"req",
                    {{"chunksBase64",
                      {" " + util::base64_encode(top_) + "\n", util::base64_encode(bottom_)}}}}});
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.value["success"], true) << r.value;
  EXPECT_TRUE(r.value["error"].is_null());
  const std::string png = util::base64_decode(r.value["base64"].get<std::string>());
  expect_stitched(platform::decode_png(png));
  EXPECT_EQ(chunk_types(png), "IHDR IDAT IEND");  // as the file form: no sRGB or other extra

  struct Case {
    Json chunks;
    std::string error;
  };
  std::string b64 = util::base64_encode(top_);
  const Case cases[] = {
      {Json::array(), "chunksBase64 不能为空"},
      {{b64, util::base64_encode(solid_png(799, 10, 1, 1))}, "第1块宽度不一致: 799 != 800"},
      {{b64, "data:image/png;base64," + b64}, "第1块 base64 解码失败: "},
      {{b64.substr(0, b64.find('=')) + (b64.back() == '=' ? "" : "A")}, "第0块 base64 解码失败: "},
      {{util::base64_encode("not an image")}, "第0块 PNG 解码失败: "},
  };
  for (const auto& c : cases) {
    auto f = app_.invoke("officeFileStitchPngVertical", {{"req", {{"chunksBase64", c.chunks}}}});
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.value["success"], false);
    EXPECT_TRUE(f.value["base64"].is_null());
    EXPECT_EQ(f.value["error"].get<std::string>().rfind(c.error, 0), 0u) << f.value["error"];
  }
}

TEST_F(OfficeStitchTest, ToFileStreamsRowsIntoANewFolder) {
  util::write_file(dir_.path() / "a.png", top_);
  util::write_file(dir_.path() / "b.PNG", bottom_);
  std::string out = (dir_.path() / "new" / "deep" / "long.png").string();
  util::write_file(dir_.path() / "old.png", "x");
  for (const std::string& target : {out, (dir_.path() / "old.png").string()}) {
    auto r =
        app_.invoke("officeFileStitchPngVerticalToFile",
                    {{"req",
                      {{"chunkPaths",
                        {(dir_.path() / "a.png").string(), (dir_.path() / "b.PNG").string()}},
                       {"outputPath", target}}}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(json::dump(r.value),
              json::dump(Json{{"success", true}, {"filePath", target}, {"error", nullptr}}));
    expect_stitched(platform::decode_image_file(target));
    EXPECT_EQ(chunk_types(util::read_file(target)), "IHDR IDAT IEND");
  }
}

// Chunks that are a PNG of 1,000 zTXt chunks (3 MB, each text 3 MB inflated) stitch as their
// 16 × 16 pixels under 600 MiB of peak: libpng neither inflates nor keeps the texts.
TEST_F(OfficeStitchTest, AChunkOfCompressedTextsCostsItsPixels) {
  util::write_file(dir_.path() / "texts.png", testing::png_of_compressed_texts(1000, 3'000'000));
  const std::string out = (dir_.path() / "joined.png").string();
  OfficeApp::Result r;
  const auto mib = testing::added_peak_mib([&] {
    r = app_.invoke("officeFileStitchPngVerticalToFile",
                    {{"req",
                      {{"chunkPaths",
                        {(dir_.path() / "texts.png").string(), (dir_.path() / "texts.png").string()}},
                       {"outputPath", out}}}});
  });
  std::printf("stitching a PNG of 1000 zTXt chunks: %llu MiB peak\n",
              static_cast<unsigned long long>(mib));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["success"], true) << r.value.dump();
  EXPECT_EQ(platform::decode_image_file(out).height, 32u);
  EXPECT_LT(mib, 600u);
}

// Copies of one 11000 × 11000 grey PNG (a file of about 118 KB, 462 MiB of RGBA decoded):
// 4 and 7 claim canvases past 1 GiB and are refused from their headers before any is
// decoded. Two chunks of 11000 × 4000 fit and stitch holding one decoded chunk at a time.
TEST_F(OfficeStitchTest, ChunksAreCountedAgainstTheCanvasBeforeDecoding) {
  auto grey = [](std::uint32_t height) {
    return util::base64_encode(platform::encode_png_grey(
        std::string(std::size_t{11000} * height, '\x40'), 11000, height));
  };
  const std::string square = grey(11000), strip = grey(4000);
  ASSERT_LT(square.size(), 400'000u);
  for (std::size_t copies : {4u, 7u, 2u}) {
    OfficeApp::Result r;
    const auto mib = testing::added_peak_mib([&] {
      r = app_.invoke("officeFileStitchPngVertical",
                      {{"req", {{"chunksBase64", std::vector<std::string>(
                                                     copies, copies == 2 ? strip : square)}}}});
    });
    std::printf("%zu stitched PNGs: %llu MiB peak\n", copies,
                static_cast<unsigned long long>(mib));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_LT(mib, 1024u) << copies;
    if (copies == 2) {
      ASSERT_EQ(r.value["success"], true) << r.value["error"];
      const std::string png = util::base64_decode(r.value["base64"].get<std::string>());
      EXPECT_EQ(platform::read_image_size(png)->height, 8000u);
      EXPECT_LT(mib, 400u) << "one chunk at a time";
      continue;
    }
    EXPECT_EQ(r.value["success"], false);
    EXPECT_EQ(r.value["error"], "PNG 编码失败: the canvas of 11000x33000 pixels is larger than 1 GiB");
    EXPECT_LT(mib, 64u) << "refused before decoding";
  }
}

TEST_F(OfficeStitchTest, ToFileChecksEveryChunkBeforeWriting) {
  util::write_file(dir_.path() / "a.png", top_);
  util::write_file(dir_.path() / "narrow.png", solid_png(799, 5, 1, 1));
  util::write_file(dir_.path() / "chunk.bin", top_);
  std::string a = (dir_.path() / "a.png").string();
  std::string out = (dir_.path() / "out.png").string();
  struct Case {
    Json paths;
    std::string output, error;
  };
  const Case cases[] = {
      {Json::array(), out, "chunkPaths 不能为空"},
      {{a}, "  ", "outputPath 不能为空"},
      {{a}, "/", "outputPath 无效"},
      {{a, " "}, out, "第1个 chunkPaths 为空"},
      {{a, (dir_.path() / "chunk.bin").string()}, out, "读取第1块 PNG 尺寸失败: "},
      {{a, (dir_.path() / "none.png").string()}, out, "读取第1块 PNG 尺寸失败: "},
      {{a, (dir_.path() / "narrow.png").string()}, out, "第1块宽度不一致: 799 != 800"},
  };
  for (const auto& c : cases) {
    auto r = app_.invoke("officeFileStitchPngVerticalToFile",
                         {{"req", {{"chunkPaths", c.paths}, {"outputPath", c.output}}}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["success"], false);
    EXPECT_TRUE(r.value["filePath"].is_null());
    EXPECT_EQ(r.value["error"].get<std::string>().rfind(c.error, 0), 0u) << r.value["error"];
  }
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(
      app_.invoke("officeFileStitchPngVerticalToFile", {{"req", {{"chunkPaths", {a}}}}}).ok);
}

// A picture of one opaque colour.
platform::RgbaImage plain(std::uint32_t w, std::uint32_t h, unsigned char r, unsigned char g,
                          unsigned char b) {
  platform::RgbaImage image{w, h, ""};
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i)
    image.pixels.append({char(r), char(g), char(b), char(255)});
  return image;
}

std::string encode_bmp(const platform::RgbaImage& image) {
  std::string out;
  stbi_write_bmp_to_func(
      [](void* to, void* data, int size) {
        static_cast<std::string*>(to)->append(static_cast<const char*>(data), std::size_t(size));
      },
      &out, int(image.width), int(image.height), 4, image.pixels.data());
  return out;
}

// A PNG chunk between every two chunks of the other formats, each chunk of its own colour and
// height, stitched in memory and from files: one RGBA PNG of the summed height, every chunk's
// rows in their place.
TEST_F(OfficeStitchTest, ChunksOfEveryFormatAmongPngChunks) {
  struct Format {
    const char* extension;
    std::string (*encode)(const platform::RgbaImage&);
    int tolerance;  // JPEG is lossy; OpenEXR keeps linear halves
  };
  const Format formats[] = {
      {".png", [](const platform::RgbaImage& i) { return platform::encode_png(i); }, 0},
      {".jpg",
       [](const platform::RgbaImage& i) { return platform::encode_jpeg_on_white(i, 95); }, 6},
      {".gif", platform::encode_gif, 0},
      {".webp", platform::encode_webp_lossless, 0},
      {".bmp", encode_bmp, 0},
      {".tiff", platform::encode_tiff, 0},
      {".ico", platform::encode_ico, 0},
      {".qoi", platform::encode_qoi, 0},
      {".dds", platform::encode_dds, 0},
      {".exr", platform::encode_exr, 1},
  };
  struct Chunk {
    std::string bytes, extension;
    std::uint32_t height;
    unsigned char colour[3];
    int tolerance;
  };
  std::vector<Chunk> chunks;
  auto add = [&](const Format& f) {
    const auto n = static_cast<unsigned char>(chunks.size());
    Chunk c{"", f.extension, 3u + n % 4, {static_cast<unsigned char>(20 + n * 11), 200,
                                          static_cast<unsigned char>(250 - n * 9)}, f.tolerance};
    c.bytes = f.encode(plain(24, c.height, c.colour[0], c.colour[1], c.colour[2]));
    chunks.push_back(std::move(c));
  };
  add(formats[0]);
  for (const Format& f : formats) {
    if (&f == &formats[0]) continue;
    add(f);
    add(formats[0]);
  }
  std::uint32_t total = 0;
  Json base64 = Json::array(), paths = Json::array();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    total += chunks[i].height;
    base64.push_back(util::base64_encode(chunks[i].bytes));
    fs::path path = dir_.path() / ("chunk" + std::to_string(i) + chunks[i].extension);
    util::write_file(path, chunks[i].bytes);
    paths.push_back(path.string());
  }
  auto expect_chunks = [&](const std::string& png, const char* how) {
    SCOPED_TRACE(how);
    ASSERT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
    EXPECT_EQ(png[24], 8);  // bit depth
    EXPECT_EQ(png[25], 6);  // colour type: RGBA
    const platform::RgbaImage image = platform::decode_png(png);
    ASSERT_EQ(image.width, 24u);
    ASSERT_EQ(image.height, total);
    std::uint32_t top = 0;
    for (const Chunk& c : chunks) {
      SCOPED_TRACE(c.extension + " at row " + std::to_string(top));
      for (std::uint32_t y : {top, top + c.height - 1}) {
        const auto* p = reinterpret_cast<const unsigned char*>(image.pixels.data()) +
                        (std::size_t(y) * 24 + 23) * 4;
        for (int k = 0; k < 3; ++k) EXPECT_LE(std::abs(p[k] - c.colour[k]), c.tolerance) << k;
        EXPECT_EQ(p[3], 255);
      }
      top += c.height;
    }
  };
  auto memory = app_.invoke("officeFileStitchPngVertical", {{"req", {{"chunksBase64", base64}}}});
  ASSERT_TRUE(memory.ok) << memory.error;
  ASSERT_EQ(memory.value["success"], true) << memory.value;
  expect_chunks(util::base64_decode(memory.value["base64"].get<std::string>()), "in memory");
  const std::string out = (dir_.path() / "all.png").string();
  auto file = app_.invoke("officeFileStitchPngVerticalToFile",
                          {{"req", {{"chunkPaths", paths}, {"outputPath", out}}}});
  ASSERT_TRUE(file.ok) << file.error;
  ASSERT_EQ(file.value["success"], true) << file.value;
  expect_chunks(util::read_file(out), "from files");

  // A file's content must be what its extension names, and is sized before anything is written.
  util::write_file(dir_.path() / "png.jpg", chunks[0].bytes);
  util::write_file(dir_.path() / "cut.qoi", "qoif");
  for (const auto& [name, error] :
       {std::pair{"png.jpg", "读取第1块 PNG 尺寸失败: JPEG decoding failed: not a JPEG image"},
        std::pair{"cut.qoi", "读取第1块 PNG 尺寸失败: QOI decoding failed: not a QOI image"}}) {
    const std::string bad_out = (dir_.path() / "bad.png").string();
    auto r = app_.invoke("officeFileStitchPngVerticalToFile",
                         {{"req", {{"chunkPaths", {paths[0], (dir_.path() / name).string()}},
                                   {"outputPath", bad_out}}}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["error"], error);
    EXPECT_FALSE(fs::exists(bad_out));
  }
}

// An icon whose entry's data reaches far past the first 64 KiB stitches from its file as in
// memory, pixel for pixel; a BMP whose header claims rows it does not hold is refused when it
// is decoded, never stitched as black.
TEST_F(OfficeStitchTest, LargeIconsStitchAndMissingRowsAreRefused) {
  platform::RgbaImage noisy{256, 256, {}};
  std::uint32_t state = 1;
  for (std::size_t i = 0; i < 256 * 256 * 4; ++i) {
    state = state * 1103515245u + 12345u;
    noisy.pixels.push_back(char(state >> 16));
  }
  const std::string ico = platform::encode_ico(noisy);
  ASSERT_GT(ico.size(), 64u * 1024);
  const platform::RgbaImage below = plain(256, 3, 9, 8, 7);
  util::write_file(dir_.path() / "big.ico", ico);
  util::write_file(dir_.path() / "below.png", platform::encode_png(below));
  const std::string out = (dir_.path() / "icon.png").string();
  auto file = app_.invoke("officeFileStitchPngVerticalToFile",
                          {{"req",
                            {{"chunkPaths", {(dir_.path() / "big.ico").string(),
                                             (dir_.path() / "below.png").string()}},
                             {"outputPath", out}}}});
  ASSERT_TRUE(file.ok) << file.error;
  ASSERT_EQ(file.value["success"], true) << file.value;
  auto memory = app_.invoke(
      "officeFileStitchPngVertical",
      {{"req", {{"chunksBase64", {util::base64_encode(ico),
                                  util::base64_encode(platform::encode_png(below))}}}}});
  ASSERT_TRUE(memory.ok) << memory.error;
  ASSERT_EQ(memory.value["success"], true) << memory.value;
  for (const std::string& png :
       {util::read_file(out), util::base64_decode(memory.value["base64"].get<std::string>())}) {
    const platform::RgbaImage stitched = platform::decode_png(png);
    ASSERT_EQ(stitched.width, 256u);
    ASSERT_EQ(stitched.height, 259u);
    EXPECT_EQ(stitched.pixels, noisy.pixels + below.pixels);
  }

  util::write_file(dir_.path() / "empty.bmp", encode_bmp(plain(256, 100, 1, 2, 3)).substr(0, 122));
  const std::string bad_out = (dir_.path() / "bad.png").string();
  auto r = app_.invoke("officeFileStitchPngVerticalToFile",
                       {{"req",
                         {{"chunkPaths", {(dir_.path() / "below.png").string(),
                                          (dir_.path() / "empty.bmp").string()}},
                          {"outputPath", bad_out}}}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["error"],
            "解码第1块 PNG 失败: BMP decoding failed: the data is cut short (122 bytes where the "
            "picture needs at least 102522)");
}

}  // namespace
}  // namespace halcyra::office
