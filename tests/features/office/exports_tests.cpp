// The office exports that go through a headless browser, image resizing, slide images saved as a
// zip or one long PNG, the LibreOffice download and the spreadsheet side program.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "features/office/html_export.hpp"
#include "features/office/libreoffice.hpp"
#include "features/office/libreoffice_download.hpp"
#include "features/office/xlsx_sidecar.hpp"
#include "platform/process/child_process.hpp"
#include "platform/image/image_codec.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/features/office/area_app.hpp"
#include "tests/features/office/pdf_text.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::office {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

platform::RgbaImage solid(std::uint32_t width, std::uint32_t height, std::uint8_t r,
                          std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
  platform::RgbaImage image{width, height, {}};
  for (std::uint32_t i = 0; i < width * height; ++i) {
    image.pixels += static_cast<char>(r);
    image.pixels += static_cast<char>(g);
    image.pixels += static_cast<char>(b);
    image.pixels += static_cast<char>(a);
  }
  return image;
}

std::string data_url(const std::string& type, const std::string& bytes) {
  return "data:" + type + ";base64," + util::base64_encode(bytes);
}

// What Python's own zip reader sees in an archive: name, method, mode and size per entry.
std::string python_zip_listing(const fs::path& zip) {
  platform::ChildOptions options;
  options.argv = {"python3", "-c",
                  "import sys, zipfile\n"
                  "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                  "  print(i.filename, i.compress_type, oct(i.external_attr >> 16), i.file_size)\n",
                  zip.string()};
  auto result = platform::run_child_to_end(options, std::nullopt, 30s);
  return result.stdout_bytes + result.stderr_bytes;
}

TEST(OfficeSlideImages, ZipOfStoredChunksOrALongPng) {
  OfficeApp app;
  testing::TempDir dir;
  Json chunks = Json::array();
  std::vector<std::string> bytes;
  for (int i = 0; i < 12; ++i) {
    bytes.push_back(platform::encode_png(solid(8, 2 + i, 10 * i, 0, 0)));
    fs::path chunk = dir.path() / ("c" + std::to_string(i) + ".png");
    util::write_file(chunk, bytes.back());
    chunks.push_back(chunk.string());
  }
  auto zipped = app.invoke("officeFileSaveSlideImages",
                           {{"req", {{"chunkPaths", chunks},
                                     {"outputPath", (dir.path() / "out" / "deck.PNG").string()},
                                     {"baseName", nullptr},
                                     {"mode", "Long-PNG"}}}});
  ASSERT_TRUE(zipped.ok) << zipped.error;
  const fs::path zip = dir.path() / "out" / "deck.zip";
  EXPECT_EQ(json::dump(zipped.value),
            json::dump(Json{{"success", true}, {"filePath", zip.string()},
                            {"fileName", "deck.zip"}, {"error", nullptr}}));
  std::string expected;
  for (int i = 0; i < 12; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "document_%04d.png", i + 1);
    expected += std::string(name) + " 0 0o100644 " + std::to_string(bytes[i].size()) + "\n";
  }
  EXPECT_EQ(python_zip_listing(zip), expected);

  auto tall = app.invoke("officeFileSaveSlideImages",
                         {{"req", {{"chunkPaths", chunks},
                                   {"outputPath", (dir.path() / "out" / "deck.zip").string()},
                                   {"mode", "long-png"}}}});
  ASSERT_TRUE(tall.value["success"].get<bool>()) << json::dump(tall.value);
  EXPECT_EQ(tall.value["fileName"], "deck.png");
  auto stitched = platform::decode_image_file(dir.path() / "out" / "deck.png");
  EXPECT_EQ(stitched.width, 8u);
  EXPECT_EQ(stitched.height, 2u * 12 + 66);  // 2 + 3 + … + 13

  // Refusals: nothing to save, and a missing chunk, which leaves no archive behind.
  auto none = app.invoke("officeFileSaveSlideImages",
                         {{"req", {{"chunkPaths", Json::array()},
                                   {"outputPath", (dir.path() / "new" / "x.zip").string()}}}});
  EXPECT_EQ(none.value["error"], "没有可保存的图片");
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
  Json broken = chunks;
  broken.push_back((dir.path() / "gone.png").string());
  auto missing = app.invoke("officeFileSaveSlideImages",
                            {{"req", {{"chunkPaths", broken},
                                      {"outputPath", (dir.path() / "b.zip").string()}}}});
  EXPECT_EQ(missing.value["error"].get<std::string>().rfind("读取 PNG 分片失败: ", 0), 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "b.zip"));
}

TEST(OfficeImageResize, ExactSizesFormatsAndRefusals) {
  OfficeApp app;
  const std::string png = platform::encode_png(solid(200, 100, 0, 0, 255, 0));  // transparent blue
  auto resize = [&](Json request) {
    auto r = app.invoke("officeFileResizeImageDataUrl", {{"req", request}});
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  };
  Json base = {{"sourceDataUrl", "  " + data_url("image/png", png) + " "},
               {"targetWidth", 50}, {"targetHeight", 50}};
  Json same = resize(base);
  ASSERT_TRUE(same["success"].get<bool>()) << json::dump(same);
  EXPECT_EQ(same["mimeType"], "image/png");
  std::string payload = same["imageData"].get<std::string>().substr(22);
  EXPECT_EQ(same["imageData"].get<std::string>().substr(0, 22), "data:image/png;base64,");
  EXPECT_EQ(same["sizeBytes"].get<std::uint64_t>(), util::base64_decode(payload).size());
  auto decoded = platform::decode_image_rgba(util::base64_decode(payload));
  EXPECT_EQ(decoded.width, 50u);
  EXPECT_EQ(decoded.height, 50u);
  EXPECT_EQ(static_cast<unsigned char>(decoded.pixels[3]), 0);  // transparency kept

  Json jpeg_request = base;
  jpeg_request["format"] = " JPG ";
  Json jpeg = resize(jpeg_request);
  EXPECT_EQ(jpeg["mimeType"], "image/jpeg");
  auto flat = platform::decode_image_rgba(
      util::base64_decode(jpeg["imageData"].get<std::string>().substr(23)));
  EXPECT_GE(static_cast<unsigned char>(flat.pixels[0]), 250);  // transparent became white
  EXPECT_GE(static_cast<unsigned char>(flat.pixels[2]), 250);

  Json webp_request = base;
  webp_request["format"] = "webp";
  EXPECT_EQ(resize(webp_request)["mimeType"], "image/webp");
  // A JPEG given as bare base64 has no type: PNG comes out.
  Json bare = base;
  bare["sourceDataUrl"] = util::base64_encode(util::base64_decode(
      jpeg["imageData"].get<std::string>().substr(23)));
  EXPECT_EQ(resize(bare)["mimeType"], "image/png");
  Json labelled = base;  // a PNG labelled JPEG decodes by content and comes out as JPEG
  labelled["sourceDataUrl"] = data_url("image/jpeg", png);
  EXPECT_EQ(resize(labelled)["mimeType"], "image/jpeg");

  struct Case {
    std::string key;
    Json value;
    std::string error;  // the start of the error text
  } cases[] = {
      {"sourceDataUrl", "   ", "sourceDataUrl 不能为空"},
      {"targetWidth", 0, "targetWidth 必须是正整数"},
      {"targetWidth", -3, "targetWidth 必须是正整数"},
      {"targetWidth", 4294967296LL, "targetWidth 必须是正整数"},
      {"targetHeight", 0, "targetHeight 必须是正整数"},
      {"format", "gif", "不支持的输出格式: gif"},
      {"sourceDataUrl", "DATA:image/png;base64," + util::base64_encode(png), "图片 base64 解码失败: "},
      {"sourceDataUrl", "data:image/png;base64,QUJD\nRA==", "图片 base64 解码失败: "},
      {"sourceDataUrl", data_url("image/svg+xml", "<svg/>"), "暂不支持原生缩放 SVG 图片"},
      {"sourceDataUrl", data_url("image/png", "not a picture"), "图片解码失败: "},
      {"targetWidth", 100000, "图片缩放失败: "},
  };
  for (const auto& c : cases) {
    Json request = base;
    request[c.key] = c.value;
    if (c.key == "targetWidth" && c.value == 100000) request["targetHeight"] = 100000;
    Json reply = resize(request);
    EXPECT_EQ(json::dump(reply["success"]), "false") << c.key;
    EXPECT_EQ(reply["error"].get<std::string>().rfind(c.error, 0), 0u)
        << c.key << ": " << json::dump(reply);
    EXPECT_TRUE(reply["imageData"].is_null());
  }
}

// TIFF pictures resize as the other formats do: uncompressed (baseline) RGB, LZW-compressed
// RGB and 16-bit grey, as ImageMagick writes them.
TEST(OfficeImageResize, TiffPicturesResize) {
  if (!platform::find_on_path("convert")) GTEST_SKIP() << "ImageMagick's convert is installed by scripts/install-deps";
  OfficeApp app;
  halcyra::testing::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> args;  // ImageMagick's, before the output file
    int red, green, blue;           // the colour of every pixel
  };
  const Case cases[] = {
      {"baseline.tif", {"-size", "40x20", "xc:#ff0000", "-compress", "None"}, 255, 0, 0},
      {"lzw.tif", {"-size", "40x20", "xc:#0000ff", "-compress", "LZW"}, 0, 0, 255},
      {"grey16.tif", {"-size", "40x20", "xc:#808080", "-colorspace", "Gray", "-depth", "16",
                      "-compress", "None"}, 128, 128, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ChildOptions options;
    options.argv = {"convert"};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    options.argv.push_back((dir.path() / c.name).string());
    auto made = platform::run_child_to_end(options, std::nullopt, std::chrono::seconds(60));
    ASSERT_EQ(made.exit_code, 0) << made.stderr_bytes;
    std::string tiff = util::read_file(dir.path() / c.name);
    ASSERT_TRUE(platform::is_tiff(tiff));
    auto r = app.invoke("officeFileResizeImageDataUrl",
                        {{"req", {{"sourceDataUrl", data_url("image/tiff", tiff)},
                                  {"targetWidth", 10}, {"targetHeight", 5}}}});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(r.value["success"].get<bool>()) << json::dump(r.value);
    EXPECT_EQ(r.value["mimeType"], "image/png");
    auto decoded = platform::decode_image_rgba(
        util::base64_decode(r.value["imageData"].get<std::string>().substr(22)));
    EXPECT_EQ(decoded.width, 10u);
    EXPECT_EQ(decoded.height, 5u);
    for (std::size_t at = 0; at + 3 < decoded.pixels.size(); at += 4) {
      ASSERT_NEAR(static_cast<unsigned char>(decoded.pixels[at]), c.red, 1) << at;
      ASSERT_NEAR(static_cast<unsigned char>(decoded.pixels[at + 1]), c.green, 1) << at;
      ASSERT_NEAR(static_cast<unsigned char>(decoded.pixels[at + 2]), c.blue, 1) << at;
      ASSERT_EQ(static_cast<unsigned char>(decoded.pixels[at + 3]), 255) << at;
    }
  }
}

// The colour and alpha at (x, y), within `tolerance` of the wanted ones.
void expect_pixel(const platform::RgbaImage& image, std::uint32_t x, std::uint32_t y,
                  std::array<int, 4> wanted, int tolerance) {
  const auto* p = reinterpret_cast<const unsigned char*>(image.pixels.data()) +
                  (std::size_t(y) * image.width + x) * 4;
  for (int k = 0; k < 4; ++k)
    EXPECT_LE(std::abs(p[k] - wanted[std::size_t(k)]), tolerance)
        << "channel " << k << " at " << x << "," << y << ": " << int(p[k]);
}

// ICO, QOI, DDS and OpenEXR pictures, made by the codec's writers, resize as the other formats
// do: the exact size asked for, each half's colour and alpha kept (the left half opaque red,
// the right half blue at half alpha).
TEST(OfficeImageResize, IcoQoiDdsAndOpenExrPicturesResize) {
  OfficeApp app;
  platform::RgbaImage source = solid(32, 16, 255, 0, 0);
  for (std::size_t i = 0; i < 32 * 16; ++i)
    if (i % 32 >= 16) source.pixels.replace(i * 4, 4, std::string{0, 0, char(255), char(128)});
  struct Case {
    const char* mime;
    std::string (*encode)(const platform::RgbaImage&);
    int tolerance;  // OpenEXR keeps the colours as linear halves
  };
  const Case cases[] = {{"image/x-icon", platform::encode_ico, 1},
                        {"image/qoi", platform::encode_qoi, 1},
                        {"image/vnd-ms.dds", platform::encode_dds, 1},
                        {"image/x-exr", platform::encode_exr, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    const std::string bytes = c.encode(source);
    auto size = platform::read_image_size(bytes);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 32u);
    EXPECT_EQ(size->height, 16u);
    auto r = app.invoke("officeFileResizeImageDataUrl",
                        {{"req", {{"sourceDataUrl", data_url(c.mime, bytes)},
                                  {"targetWidth", 8}, {"targetHeight", 4}}}});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(r.value["success"].get<bool>()) << json::dump(r.value);
    EXPECT_EQ(r.value["mimeType"], "image/png");
    auto decoded = platform::decode_png(
        util::base64_decode(r.value["imageData"].get<std::string>().substr(22)));
    ASSERT_EQ(decoded.width, 8u);
    ASSERT_EQ(decoded.height, 4u);
    expect_pixel(decoded, 0, 0, {255, 0, 0, 255}, c.tolerance);
    expect_pixel(decoded, 7, 3, {0, 0, 255, 128}, c.tolerance);
  }
  // A QOI stream put together by hand from the format's description: a full colour, a small
  // difference, a luma difference, the first colour again by its hash slot, then a run of it.
  const std::string qoi = std::string("qoif\0\0\0\6\0\0\0\1\4\0", 14) +
                          "\xfe\x0a\x14\x1e" "\x72" "\xaa\x5a" "\x09" "\xc1" +
                          std::string("\0\0\0\0\0\0\0\1", 8);
  const platform::RgbaImage row = platform::decode_image_rgba(qoi);
  ASSERT_EQ(row.width, 6u);
  const int wanted[6][4] = {{10, 20, 30, 255}, {11, 18, 30, 255}, {18, 28, 42, 255},
                            {10, 20, 30, 255}, {10, 20, 30, 255}, {10, 20, 30, 255}};
  for (std::uint32_t x = 0; x < 6; ++x)
    expect_pixel(row, x, 0, {wanted[x][0], wanted[x][1], wanted[x][2], wanted[x][3]}, 0);
  EXPECT_EQ(platform::encode_qoi(row), qoi);  // the writer picks the same operations
  // A DXT1 texture of one block whose first end point is below the second: three colours and
  // a transparent black, one in each column.
  std::string dxt1 = platform::encode_dds(solid(4, 4, 0, 0, 0)).substr(0, 128);
  dxt1.replace(80, 12, std::string("\4\0\0\0DXT1\0\0\0\0", 12));
  dxt1 += std::string("\x1f\x00\x00\xf8\xe4\xe4\xe4\xe4", 8);
  const platform::RgbaImage block = platform::decode_image_rgba(dxt1);
  ASSERT_EQ(block.width, 4u);
  expect_pixel(block, 0, 3, {0, 0, 255, 255}, 0);
  expect_pixel(block, 1, 3, {255, 0, 0, 255}, 0);
  expect_pixel(block, 2, 3, {127, 0, 127, 255}, 0);
  expect_pixel(block, 3, 3, {0, 0, 0, 0}, 0);
  // An icon holds at most 256 × 256 pixels; damaged data is refused with the reader's text.
  EXPECT_THROW(platform::encode_ico(solid(257, 1, 0, 0, 0)), util::Error);
  for (const std::string& damaged :
       {std::string("qoif\0\0\0\4\0\0\0\4\4\0", 14), platform::encode_dds(source).substr(0, 200),
        platform::encode_exr(source).substr(0, 300)}) {
    auto r = app.invoke("officeFileResizeImageDataUrl",
                        {{"req", {{"sourceDataUrl", util::base64_encode(damaged)},
                                  {"targetWidth", 8}, {"targetHeight", 4}}}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["error"].get<std::string>().rfind("图片解码失败: ", 0), 0u) << r.value;
  }
}

// Icons and DDS textures as ImageMagick writes them: BMP entries of several sizes (the largest
// is read), a 1-bit entry whose mask makes a pixel transparent, and DXT1, DXT5 and
// uncompressed textures with their smaller levels after the top one.
TEST(OfficeImageResize, IconsAndTexturesOfAnotherWriterDecode) {
  if (!platform::find_on_path("convert"))
    GTEST_SKIP() << "ImageMagick's convert is installed by scripts/install-deps";
  halcyra::testing::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> args;  // ImageMagick's, before the output file
    std::uint32_t width, height;
    std::array<int, 4> last, first;  // the bottom right pixel, the top left one
  };
  const Case cases[] = {
      {"sizes.ico",
       {"-size", "48x48", "xc:rgba(255,0,0,0.5)", "-define", "icon:auto-resize=16,48,32"}, 48, 48,
       {255, 0, 0, 128}, {255, 0, 0, 128}},
      {"mask.ico", {"-size", "20x10", "xc:#00ff00", "-alpha", "set", "-fill", "none", "-draw",
                    "matte 0,0 point", "-type", "PaletteAlpha"},
       20, 10, {0, 255, 0, 255}, {-1, -1, -1, 0}},
      {"dxt1.dds", {"-size", "20x10", "xc:#00ff00", "-define", "dds:compression=dxt1"},
       20, 10, {0, 255, 0, 255}, {0, 255, 0, 255}},
      {"dxt5.dds", {"-size", "20x12", "xc:rgba(0,0,255,0.5)", "-define", "dds:compression=dxt5"},
       20, 12, {0, 0, 255, 128}, {0, 0, 255, 128}},
      {"plain.dds", {"-size", "20x12", "xc:rgba(0,0,255,0.5)", "-define", "dds:compression=none"},
       20, 12, {0, 0, 255, 128}, {0, 0, 255, 128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ChildOptions options;
    options.argv = {"convert"};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    options.argv.push_back((dir.path() / c.name).string());
    auto made = platform::run_child_to_end(options, std::nullopt, std::chrono::seconds(60));
    ASSERT_EQ(made.exit_code, 0) << made.stderr_bytes;
    const platform::RgbaImage image = platform::decode_image_file(dir.path() / c.name);
    ASSERT_EQ(image.width, c.width);
    ASSERT_EQ(image.height, c.height);
    expect_pixel(image, c.width - 1, c.height - 1, c.last, 2);
    if (c.first[0] < 0)
      EXPECT_EQ(image.pixels[3], 0);
    else
      expect_pixel(image, 0, 0, c.first, 2);
  }
}

// OpenEXR as the library's own tools rewrite the codec's file: tiled (edge tiles cut short)
// and compressed otherwise, every pixel read back as written.
TEST(OfficeImageResize, OpenExrTilesOfTheLibraryToolsDecode) {
  if (!platform::find_on_path("exrmaketiled"))
    GTEST_SKIP() << "OpenEXR's tools are installed by scripts/install-deps";
  halcyra::testing::TempDir dir;
  platform::RgbaImage source{37, 21, {}};
  for (std::uint32_t i = 0; i < 37 * 21; ++i)
    source.pixels.append({char(i % 37 * 6), char(i / 37 * 12), char(200), char(i % 2 ? 255 : 60)});
  util::write_file(dir.path() / "lines.exr", platform::encode_exr(source));
  for (const char* compression : {"none", "piz", "rle"}) {
    SCOPED_TRACE(compression);
    platform::ChildOptions options;
    options.argv = {"exrmaketiled", "-t", "16", "16", "-z", compression,
                    (dir.path() / "lines.exr").string(), (dir.path() / "tiles.exr").string()};
    auto made = platform::run_child_to_end(options, std::nullopt, std::chrono::seconds(60));
    ASSERT_EQ(made.exit_code, 0) << made.stderr_bytes;
    const platform::RgbaImage tiled = platform::decode_image_file(dir.path() / "tiles.exr");
    ASSERT_EQ(tiled.width, 37u);
    ASSERT_EQ(tiled.height, 21u);
    EXPECT_EQ(tiled.pixels, source.pixels);
  }
}

// What the exports leave in the temporary folder besides the test's own outputs: nothing,
// whatever the outcome.
std::vector<std::string> scratch_leftovers(const fs::path& tmp) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tmp, ec)) {
    const std::string name = entry.path().filename().string();
    if (name != "docs" && name != "shot.PNG") names.push_back(name);
  }
  return names;
}

TEST(OfficeHtmlExport, PdfAndPngThroughTheHeadlessBrowser) {
  ASSERT_TRUE(find_export_browser()) << "chromium is installed by scripts/install-deps";
  OfficeApp app;
  testing::TempDir dir;
  testing::ScopedEnv tmp("TMPDIR", dir.path().string());
  const std::string page =
      "  <html><body style=\"margin:0\"><div style=\"height:300px;background:#123456\"></div>"
      "<p>页面</p></body></html>\n";

  auto pdf = app.invoke("officeFileExportPdfFromHtml",
                        {{"html", page}, {"baseName", "a/b"}, {"fitToContent", true},
                         {"outputPath", "   "}});
  ASSERT_TRUE(pdf.ok) << pdf.error;
  ASSERT_TRUE(pdf.value["success"].get<bool>()) << json::dump(pdf.value);
  EXPECT_EQ(pdf.value["fileName"], "a/b.pdf");
  EXPECT_EQ(util::base64_decode(pdf.value["base64"].get<std::string>()).substr(0, 5), "%PDF-");
  EXPECT_TRUE(pdf.value["filePath"].is_null());

  const fs::path target = dir.path() / "docs" / "report";
  auto written = app.invoke("officeFileExportPdfFromHtml",
                            {{"html", page}, {"baseName", "r"}, {"fitToContent", false},
                             {"outputPath", target.string()}});
  EXPECT_EQ(written.value["filePath"], target.string() + ".pdf");
  EXPECT_EQ(util::read_file(target.string() + ".pdf").substr(0, 5), "%PDF-");

  auto png = app.invoke("officeFileExportPngFromHtml",
                        {{"html", page}, {"baseName", "shot"},
                         {"outputPath", (dir.path() / "shot.PNG").string()}});
  ASSERT_TRUE(png.ok) << png.error;
  ASSERT_TRUE(png.value["success"].get<bool>()) << json::dump(png.value);
  EXPECT_EQ(png.value["filePath"], (dir.path() / "shot.PNG").string());
  auto image = platform::decode_image_file(dir.path() / "shot.PNG");
  EXPECT_EQ(image.width, 794u);
  // Cut below the text under the 300-pixel block, far above the window's 30000 rows.
  EXPECT_GT(image.height, 300u);
  EXPECT_LT(image.height, 500u);
  EXPECT_TRUE(scratch_leftovers(dir.path()).empty());

  // Refusals, before any browser run.
  auto blank = app.invoke("officeFileExportPngFromHtml", {{"html", " \n "}, {"baseName", "x"}});
  EXPECT_EQ(blank.value["error"], "HTML 内容为空");
  auto relative = app.invoke("officeFileExportPdfFromHtml",
                             {{"html", page}, {"baseName", "x"}, {"fitToContent", true},
                              {"outputPath", "rel/x.pdf"}});
  EXPECT_EQ(relative.value["error"], "outputPath 必须是绝对路径");
  auto missing_flag = app.invoke("officeFileExportPdfFromHtml", {{"html", page}, {"baseName", "x"}});
  EXPECT_FALSE(missing_flag.ok);
  EXPECT_EQ(export_html_to_pdf(std::nullopt, page, "x", std::nullopt).error,
            "未找到 Chrome/Chromium 浏览器，PDF 导出需要安装 Chrome 或 Chromium");
  try {
    screenshot_html(std::nullopt, page);
    FAIL();
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "未找到 Chrome/Chromium 浏览器，PNG 导出需要安装 Chrome 或 Chromium");
  }
}

TEST(OfficeHtmlExport, TheHtmlIsRenderedWithoutAccessToLocalFiles) {
  ASSERT_TRUE(find_export_browser()) << "chromium is installed by scripts/install-deps";
  if (!platform::find_on_path("pdftotext")) GTEST_SKIP() << "poppler-utils is installed by scripts/install-deps";
  OfficeApp app;
  testing::TempDir dir;
  testing::ScopedEnv tmp("TMPDIR", dir.path().string());
  // A file only its owner reads, and every way a page can show a local file.
  const fs::path secret = dir.path() / "secret.txt";
  const std::string url = "file://" + secret.string();
  const std::string page =
      "<html><body><p>visible words</p>"
      "<iframe src=\"" + url + "\" width=\"700\" height=\"200\"></iframe>"
      "<object data=\"" + url + "\" width=\"700\" height=\"200\"></object>"
      "<embed src=\"" + url + "\" width=\"700\" height=\"200\">"
      "<img src=\"" + url + "\"><link rel=\"stylesheet\" href=\"" + url + "\">"
      "<pre id=\"read\"></pre><script>fetch('" + url + "').then(r => r.text())"
      ".then(t => { document.getElementById('read').textContent = t; }, () => {});"
      "const x = new XMLHttpRequest(); try { x.open('GET', '" + url + "', false); x.send();"
      " document.body.append(x.responseText); } catch (e) {}</script></body></html>";
  auto write_secret = [&](const std::string& text) {
    util::write_file(secret, text);
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  };

  write_secret("TOPSECRET-0600-CONTENT\n");
  auto pdf = app.invoke("officeFileExportPdfFromHtml",
                        {{"html", page}, {"baseName", "x"}, {"fitToContent", true}});
  ASSERT_TRUE(pdf.ok) << pdf.error;
  ASSERT_TRUE(pdf.value["success"].get<bool>()) << json::dump(pdf.value);
  const std::string text = pdf_text(util::base64_decode(pdf.value["base64"].get<std::string>()),
                                    dir.path());
  EXPECT_NE(text.find("visible words"), std::string::npos) << text;
  EXPECT_EQ(text.find("TOPSECRET"), std::string::npos) << text;

  // The picture does not change with the file's content: nothing of it is shown.
  std::vector<std::string> shots;
  for (const char* content : {"TOPSECRET-0600-CONTENT\n", "something else entirely, longer\nand on two lines\n"}) {
    write_secret(content);
    const fs::path out = dir.path() / ("shot" + std::to_string(shots.size()) + ".png");
    auto png = app.invoke("officeFileExportPngFromHtml",
                          {{"html", page}, {"baseName", "shot"}, {"outputPath", out.string()}});
    ASSERT_TRUE(png.ok) << png.error;
    ASSERT_TRUE(png.value["success"].get<bool>()) << json::dump(png.value);
    shots.push_back(platform::decode_image_file(out).pixels);
  }
  EXPECT_TRUE(shots[0] == shots[1]) << "the screenshot shows the file's content";
}


TEST(OfficeHtmlExport, CropKeepsRowsDownToTheLastWithContent) {
  platform::RgbaImage picture = solid(4, 10, 255, 255, 255);
  EXPECT_EQ(crop_screenshot_bottom(platform::encode_png(picture)),
            platform::encode_png(picture));  // all white: unchanged
  auto set = [&](std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    char* p = picture.pixels.data() + (y * 4 + 1) * 4;
    p[0] = static_cast<char>(r);
    p[1] = static_cast<char>(g);
    p[2] = static_cast<char>(b);
    p[3] = static_cast<char>(a);
  };
  set(7, 250, 250, 250, 255);  // pale: white
  set(3, 249, 255, 255, 255);  // content
  set(5, 255, 255, 255, 0);    // transparent white: white
  EXPECT_EQ(platform::decode_image_rgba(crop_screenshot_bottom(platform::encode_png(picture))).height,
            4u);
  set(6, 0, 0, 0, 0);  // transparent black: content
  EXPECT_EQ(platform::decode_image_rgba(crop_screenshot_bottom(platform::encode_png(picture))).height,
            7u);
}

std::vector<std::string> progress_types(testing::EventRecorder& events) {
  std::vector<std::string> types;
  for (const auto& e : events.events()) {
    if (e.name != kLibreOfficeProgressEvent) continue;
    Json payload = json::parse(e.payload);
    std::string type = payload["type"].get<std::string>();
    if (const Json* stage = json::find_member(payload, "stage")) type += ":" + stage->get<std::string>();
    if (types.empty() || types.back() != type) types.push_back(type);
  }
  return types;
}

// The release's Linux archive in small: a tar.gz of one Debian package whose data holds the
// program (printing "LibreOffice " + version) under opt/, made with tar and ar as the real one
// is. With `escaping`, a second package (by name: after the first) holds a link out of the install.
std::string linux_release_fixture(const fs::path& work, const std::string& version = "24.8.4.2",
                                  bool escaping = false) {
  std::string script =
      "set -e; cd '" + work.string() + "'; mkdir -p data/opt/libreoffice24.8/program control "
      "LibreOffice_24.8.4.2_Linux_x86-64_deb/DEBS; "
      "printf '#!/bin/sh\\necho LibreOffice " + version +
      "\\n' > data/opt/libreoffice24.8/program/soffice; "
      "chmod 755 data/opt/libreoffice24.8/program/soffice; "
      "echo 'Package: x' > control/control; echo 2.0 > debian-binary; "
      "tar -czf control.tar.gz -C control .; tar -cJf data.tar.xz -C data ./opt; "
      "ar rc LibreOffice_24.8.4.2_Linux_x86-64_deb/DEBS/libreoffice24.8_24.8.4.2_amd64.deb "
      "debian-binary control.tar.gz data.tar.xz; ";
  if (escaping)
    script +=
        "mkdir -p writer/opt/libreoffice24.8/program; echo w > writer/opt/libreoffice24.8/program/w.txt; "
        "ln -s ../../outside writer/opt/escape; rm data.tar.xz; tar -cJf data.tar.xz -C writer ./opt; "
        "ar rc LibreOffice_24.8.4.2_Linux_x86-64_deb/DEBS/writer_24.8.4.2_amd64.deb "
        "debian-binary control.tar.gz data.tar.xz; ";
  script += "tar -czf release.tar.gz LibreOffice_24.8.4.2_Linux_x86-64_deb";
  auto made = platform::run_capture({"sh", "-c", script});
  EXPECT_EQ(made.exit_code, 0) << made.stderr_text;
  return util::read_file(work / "release.tar.gz");
}

// The "done" or "error" event of the task (of any task when none is named).
std::optional<Json> final_progress(testing::EventRecorder& events, const std::string& task_id = "") {
  for (int i = 0; i < 200; ++i) {
    for (const auto& e : events.events()) {
      if (e.name != kLibreOfficeProgressEvent) continue;
      Json payload = json::parse(e.payload);
      if (!task_id.empty() && payload["taskId"] != task_id) continue;
      if (payload["type"] == "error" || payload["type"] == "done") return payload;
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST(OfficeLibreOfficeDownload, FetchesTheLinuxReleaseAndUnpacksItIntoTheRuntime) {
  testing::TempDir work;
  std::string body = linux_release_fixture(work.path());
  ASSERT_FALSE(body.empty());
  testing::FakeService hub;
  std::atomic<bool> hold{false};
  std::string served_path;
  std::mutex mutex;
  hub.on().Get(R"(/libreoffice/.*)", [&](const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard lock(mutex);
      served_path = request.path;
    }
    response.set_content_provider(
        body.size(), "application/octet-stream",
        [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          while (hold) std::this_thread::sleep_for(10ms);
          sink.write(body.data() + offset, std::min<std::size_t>(length, 4096));
          return true;
        });
  });
  testing::ScopedEnv url("HALCYRA_LIBREOFFICE_URL", hub.start());
  {
    OfficeApp app;
    auto started = app.invoke("officeFileStartLibreOfficeDownload");
    ASSERT_TRUE(started.ok) << started.error;
    const std::string id = started.value["taskId"].get<std::string>();
    EXPECT_EQ(id.rfind("libreoffice_", 0), 0u);
    std::optional<Json> last = final_progress(app.events());
    ASSERT_TRUE(last);
    const fs::path runtime = app.data_dir() / "libreoffice-runtime";
    const fs::path program = runtime / "LibreOffice" / "opt" / "libreoffice24.8" / "program" / "soffice";
    EXPECT_EQ(json::dump(*last),
              json::dump(Json{{"taskId", id},
                              {"type", "done"},
                              {"percent", 100.0},
                              {"installPath", runtime.string()},
                              {"executablePath", program.string()},
                              {"archivePath", (runtime / kLibreOfficeFileName).string()}}));
    EXPECT_EQ(served_path,
              "/libreoffice/old/24.8.4.2/deb/x86_64/LibreOffice_24.8.4.2_Linux_x86-64_deb.tar.gz");
    EXPECT_EQ(progress_types(app.events()),
              (std::vector<std::string>{"start", "progress:download", "progress:extract", "done"}));
    EXPECT_EQ(util::read_file(runtime / kLibreOfficeFileName), body);
    EXPECT_FALSE(fs::exists(runtime / "unpack"));
    auto ran = platform::run_capture({program.string()});
    EXPECT_EQ(ran.stdout_text, "LibreOffice 24.8.4.2\n");
    auto status = app.invoke("officeFileGetLibreOfficeStatus");
    EXPECT_EQ(status.value["data"]["executablePath"], program.string());
    EXPECT_EQ(status.value["data"]["download"]["fileName"], kLibreOfficeFileName);
  }

  // Bytes that are no release archive fail at the unpacking; nothing of them stays.
  body = std::string(300000, 'd');
  OfficeApp app;
  auto started = app.invoke("officeFileStartLibreOfficeDownload");
  const std::string id = started.value["taskId"].get<std::string>();
  std::optional<Json> last = final_progress(app.events());
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["message"].get<std::string>().rfind("解压 LibreOffice 失败: ", 0), 0u)
      << json::dump(*last);
  const fs::path archive = app.data_dir() / "libreoffice-runtime" / kLibreOfficeFileName;
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_FALSE(fs::exists(app.data_dir() / "libreoffice-runtime" / (std::string(kLibreOfficeFileName) + ".part")));

  // The task is over: cancelling it is refused; a held download is cancelled part-way.
  auto late = app.invoke("officeFileCancelLibreOfficeDownload", {{"taskId", id}});
  EXPECT_EQ(json::dump(late.value), R"({"success":false,"error":"任务不存在或已结束"})");
  fs::remove(archive);
  hold = true;
  auto second = app.invoke("officeFileStartLibreOfficeDownload");
  auto again = app.invoke("officeFileStartLibreOfficeDownload");  // one at a time
  EXPECT_EQ(again.value["taskId"], second.value["taskId"]);
  auto cancel = app.invoke("officeFileCancelLibreOfficeDownload",
                           {{"taskId", second.value["taskId"]}});
  EXPECT_EQ(json::dump(cancel.value), R"({"success":true})");
  hold = false;
  bool cancelled = false;
  for (int i = 0; i < 200 && !cancelled; ++i) {
    for (const auto& e : app.events().events())
      cancelled = cancelled || json::parse(e.payload)["type"] == "cancelled";
    if (!cancelled) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(fs::exists(archive));

  auto removed = app.invoke("officeFileDeleteLibreOfficeRuntime");
  EXPECT_EQ(json::dump(removed.value), R"({"success":true})");
  EXPECT_FALSE(fs::exists(app.data_dir() / "libreoffice-runtime"));
}

// Every path beneath the folder with what it holds: a small file's bytes (a larger one's
// size), a link's target, "/" for a folder.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).string();
    if (entry.is_symlink()) out[name] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_directory()) out[name] = "/";
    else if (entry.file_size() > 200) out[name] = std::to_string(entry.file_size()) + " bytes";
    else out[name] = util::read_file(entry.path());
  }
  return out;
}

TEST(OfficeLibreOfficeDownload, ARefusedReleaseLeavesTheInstalledOneAsItWas) {
  testing::TempDir old_work, new_work;
  const std::string installed = linux_release_fixture(old_work.path());
  // Its first package unpacks whole; the second holds a link out of the install folder.
  const std::string refused = linux_release_fixture(new_work.path(), "25.2.0.1", true);
  ASSERT_FALSE(installed.empty());
  ASSERT_FALSE(refused.empty());
  std::mutex mutex;
  std::string body = installed;
  testing::FakeService hub;
  hub.on().Get(R"(/libreoffice/.*)", [&](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(mutex);
    response.set_content(body, "application/octet-stream");
  });
  testing::ScopedEnv url("HALCYRA_LIBREOFFICE_URL", hub.start());
  OfficeApp app;
  const fs::path runtime = app.data_dir() / "libreoffice-runtime";
  auto first = app.invoke("officeFileStartLibreOfficeDownload");
  ASSERT_TRUE(first.ok) << first.error;
  std::optional<Json> done = final_progress(app.events(), first.value["taskId"].get<std::string>());
  ASSERT_TRUE(done);
  ASSERT_EQ((*done)["type"], "done") << json::dump(*done);
  const auto before = tree_of(runtime);
  const auto status_before = json::dump(app.invoke("officeFileGetLibreOfficeStatus").value);

  {
    std::lock_guard lock(mutex);
    body = refused;
  }
  auto second = app.invoke("officeFileStartLibreOfficeDownload");
  ASSERT_TRUE(second.ok) << second.error;
  const std::string id = second.value["taskId"].get<std::string>();
  ASSERT_NE(id, first.value["taskId"].get<std::string>());
  std::optional<Json> failed = final_progress(app.events(), id);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["type"], "error");
  const std::string message = (*failed)["message"].get<std::string>();
  EXPECT_EQ(message.rfind("解压 LibreOffice 失败: ", 0), 0u) << message;
  EXPECT_NE(message.find("outside the destination folder"), std::string::npos) << message;

  // The runtime holds exactly what it held: the old install, its archive, no ".part", no
  // temporary folder, nothing of the refused release's first package.
  EXPECT_EQ(tree_of(runtime), before);
  EXPECT_EQ(util::read_file(runtime / kLibreOfficeFileName), installed);
  EXPECT_EQ(json::dump(app.invoke("officeFileGetLibreOfficeStatus").value), status_before);
  const fs::path program = runtime / "LibreOffice" / "opt" / "libreoffice24.8" / "program" / "soffice";
  EXPECT_EQ(platform::run_capture({program.string()}).stdout_text, "LibreOffice 24.8.4.2\n");
  EXPECT_FALSE(fs::exists(app.data_dir() / "outside"));

  // A release that unpacks whole then takes the old one's place.
  testing::TempDir next_work;
  {
    std::lock_guard lock(mutex);
    body = linux_release_fixture(next_work.path(), "25.2.0.1");
  }
  auto third = app.invoke("officeFileStartLibreOfficeDownload");
  ASSERT_TRUE(third.ok) << third.error;
  done = final_progress(app.events(), third.value["taskId"].get<std::string>());
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["type"], "done") << json::dump(*done);
  EXPECT_EQ(platform::run_capture({program.string()}).stdout_text, "LibreOffice 25.2.0.1\n");
  EXPECT_EQ(util::read_file(runtime / kLibreOfficeFileName), util::read_file(next_work.path() / "release.tar.gz"));
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(runtime)) top.push_back(entry.path().filename());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"LibreOffice", kLibreOfficeFileName}));
}

// A refused answer is never taken for the release: the download ends with its status and
// writes nothing into the runtime folder.
TEST(OfficeLibreOfficeDownload, ARefusedAnswerEndsWithItsStatus) {
  testing::FakeService hub;
  hub.on().Get(R"(/libreoffice/.*)", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_content("no such release", "text/plain");
  });
  testing::ScopedEnv url("HALCYRA_LIBREOFFICE_URL", hub.start());
  OfficeApp app;
  auto started = app.invoke("officeFileStartLibreOfficeDownload");
  ASSERT_TRUE(started.ok) << started.error;
  std::optional<Json> failed = final_progress(app.events(), started.value["taskId"].get<std::string>());
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["type"], "error");
  EXPECT_EQ((*failed)["message"], "下载请求失败: HTTP 404");
  EXPECT_EQ(progress_types(app.events()), (std::vector<std::string>{"start", "error"}));
  const fs::path runtime = app.data_dir() / "libreoffice-runtime";
  std::vector<std::string> left;
  if (fs::exists(runtime))
    for (const auto& entry : fs::directory_iterator(runtime)) left.push_back(entry.path().filename());
  EXPECT_TRUE(left.empty()) << left.front();
}

// A stand-in side program: answers each line with its own payload and a count, after writing
// far more to its error output than a pipe holds, and one line that is not JSON.
fs::path write_sidecar(const fs::path& resources) {
  fs::path program = resources / "resources" / "bin" / "xlsx-sidecar" / "linux-x64" / "xlsx-sidecar";
  fs::create_directories(program.parent_path());
  util::write_file(program,
                   "#!/usr/bin/env python3\n"
                   "import json, sys\n"
                   "n = 0\n"
                   "for line in sys.stdin:\n"
                   "    n += 1\n"
                   "    sys.stderr.write('x' * 200000)\n"
                   "    request = json.loads(line)\n"
                   "    if request == 'garbage':\n"
                   "        sys.stdout.write('not json\\n')\n"
                   "    else:\n"
                   "        sys.stdout.write('  ' + json.dumps({'echo': request, 'n': n}) + '\\r\\n')\n"
                   "    sys.stdout.flush()\n");
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

TEST(OfficeSidecar, FoundStartedOnceAndSpokenToLineByLine) {
  testing::TempDir resources;
  testing::ScopedEnv where("HALCYRA_RESOURCE_DIR", resources.path().string());
  OfficeApp app;
  auto missing = app.invoke("xlsxSidecarRequest", {{"payload", 1}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, kSidecarMissing);
  write_sidecar(resources.path());  // found by the next request, no restart needed

  auto first = std::async(std::launch::async, [&] {
    return app.invoke("xlsxSidecarRequest", {{"payload", {{"op", "a"}, {"text", "x\ny"}}}});
  });
  auto second = std::async(std::launch::async, [&] {
    return app.invoke("xlsxSidecarRequest", {{"payload", {{"op", "b"}}}});
  });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_TRUE(b.ok) << b.error;
  EXPECT_EQ(a.value["echo"], (Json{{"op", "a"}, {"text", "x\ny"}}));
  EXPECT_EQ(b.value["echo"], (Json{{"op", "b"}}));
  // One program served both: its count goes on.
  EXPECT_EQ(a.value["n"].get<int>() + b.value["n"].get<int>(), 3);

  auto garbage = app.invoke("xlsxSidecarRequest", {{"payload", "garbage"}});
  EXPECT_FALSE(garbage.ok);
  EXPECT_EQ(garbage.error.rfind("解析 xlsx-sidecar 响应失败: ", 0), 0u) << garbage.error;
  auto after = app.invoke("xlsxSidecarRequest", {{"payload", nullptr}});
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(after.value["n"], 4);
}

TEST(OfficeSidecar, CandidatesInOrderWithoutRepeats) {
  auto list = xlsx_sidecar_candidates(fs::path("/r"), fs::path("/r"));
  std::vector<std::string> texts;
  for (const auto& p : list) texts.push_back(p.string());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "/r/resources/bin/xlsx-sidecar/linux-x64/xlsx-sidecar",
                       "/r/resources/bin/xlsx-sidecar/xlsx-sidecar",
                       "/r/bin/xlsx-sidecar/linux-x64/xlsx-sidecar",
                       "/r/bin/xlsx-sidecar/xlsx-sidecar",
                       "/r/native/xlsx-engine/target/release/xlsx-sidecar"}));
  EXPECT_EQ(xlsx_sidecar_candidates(std::nullopt, fs::path("/d")).size(), 2u);
  std::vector<fs::path> paths{"a/b"};
  push_unique_path(paths, "a//b");
  push_unique_path(paths, "A/b");
  EXPECT_EQ(paths.size(), 2u);
}

}  // namespace
}  // namespace halcyra::office
