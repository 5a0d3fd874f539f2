// Image nodes on real files made at test time: sizes and pixels after each transform, the
// checks that end a node before a file is touched, template search, the compositions and the
// PNG output check.
#include <gtest/gtest.h>

#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <filesystem>

#include "features/rpa/nodes_image.hpp"
#include "platform/image/image_codec.hpp"
#include "tests/features/rpa/node_fixture.hpp"
#include "tests/support/picture_files.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;
using platform::RgbaImage;
namespace fs = std::filesystem;

// w × h with pixel (x, y) = (x, y, 7, 255) in its low bytes, so every position can be told.
RgbaImage gradient(std::uint32_t w, std::uint32_t h) {
  RgbaImage image;
  image.width = w;
  image.height = h;
  image.pixels.resize(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      char* p = &image.pixels[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<char>(x * 3);
      p[1] = static_cast<char>(y * 5);
      p[2] = 7;
      p[3] = static_cast<char>(255);
    }
  return image;
}

// A picture without repeating structure, for the template search.
RgbaImage noise(std::uint32_t w, std::uint32_t h) {
  RgbaImage image = gradient(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      char* p = &image.pixels[(std::size_t{y} * w + x) * 4];
      p[0] = p[1] = p[2] = static_cast<char>((x * 37 + y * 91 + x * y * 13 + x * x * 5) % 251);
    }
  return image;
}

const unsigned char* pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  return reinterpret_cast<const unsigned char*>(&image.pixels[(std::size_t{y} * image.width + x) * 4]);
}

class ImageNodes : public testing::RpaNodeTest {
 protected:
  ImageNodes() : RpaNodeTest("exec-image", "wf-image01") {}
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rpa-image-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string png(const std::string& name, const RgbaImage& image) {
    std::string path = (dir_ / name).string();
    util::write_file(path, platform::encode_png(image));
    return path;
  }
  std::string at(const std::string& name) { return (dir_ / name).string(); }
  RgbaImage read(const std::string& path) { return platform::decode_image_file(path); }

  fs::path dir_;
};

TEST_F(ImageNodes, TransformsAndTheirChecks) {
  std::string wide = png("wide.png", gradient(40, 20));
  std::string out = at("sub/out.png");
  EXPECT_EQ(run("imageResize", {{"path", wide}, {"outputPath", out}, {"width", 10}, {"height", 10}}),
            "图片已保存：" + out);
  EXPECT_EQ(read(out).width, 10u);
  EXPECT_EQ(read(out).height, 5u);
  run("imageResize", {{"path", wide}, {"outputPath", out}, {"width", 10}, {"height", 10}, {"keepRatio", false}});
  EXPECT_EQ(read(out).height, 10u);
  run("imageThumbnail", {{"path", wide}, {"outputPath", out}, {"width", 8}, {"height", 8}});
  EXPECT_EQ(read(out).width, 8u);
  EXPECT_EQ(read(out).height, 4u);

  EXPECT_EQ(run("imageCrop", {{"path", wide}, {"outputPath", out}, {"x", 30}, {"y", 15}, {"width", 10}, {"height", 5}}),
            "图片已保存：" + out);
  RgbaImage crop = read(out);
  EXPECT_EQ(crop.width, 10u);
  EXPECT_EQ(pixel(crop, 0, 0)[0], 90);  // x 30
  EXPECT_EQ(pixel(crop, 0, 0)[1], 75);  // y 15

  RgbaImage small = gradient(3, 2);
  std::string s = png("s.png", small);
  run("imageRotate", {{"path", s}, {"outputPath", out}, {"angle", "90"}});
  RgbaImage turned = read(out);
  EXPECT_EQ(turned.width, 2u);
  EXPECT_EQ(turned.height, 3u);
  EXPECT_EQ(pixel(turned, 1, 0)[0], 0);  // the old top-left corner is now top right
  EXPECT_EQ(pixel(turned, 1, 0)[1], 0);
  run("imageFlip", {{"path", s}, {"outputPath", out}});
  EXPECT_EQ(pixel(read(out), 0, 0)[0], 6);  // x 2 now at the left
  run("imageBrightness", {{"path", s}, {"outputPath", out}, {"amount", 20.9}});
  EXPECT_EQ(pixel(read(out), 0, 0)[2], 27);
  run("imageBrightness", {{"path", s}, {"outputPath", out}, {"amount", 300}});
  EXPECT_EQ(pixel(read(out), 0, 0)[0], 255);
  run("imageGrayscale", {{"path", s}, {"outputPath", out}});
  const RgbaImage gray = read(out);
  const unsigned char* g = pixel(gray, 2, 1);
  EXPECT_TRUE(g[0] == g[1] && g[1] == g[2]);
  for (const char* kind : {"imageBlur", "imageSharpen", "imageContrast", "imageConvert"})
    EXPECT_EQ(run(kind, {{"path", s}, {"outputPath", at("k.bmp")}, {"sigma", 0}}), "图片已保存：" + at("k.bmp")) << kind;
  EXPECT_EQ(util::read_file(at("k.bmp")).substr(0, 2), "BM");
  // A blank output path rewrites the source in place.
  EXPECT_EQ(run("imageFlip", {{"path", s}, {"direction", "vertical"}}), "图片已保存：" + s);
  EXPECT_EQ(pixel(read(s), 0, 0)[1], 5);

  struct {
    const char* kind;
    Json extra;
    std::string failure;
  } cases[] = {
      {"imageResize", {{"width", 10}}, "failed: 宽高必须大于 0"},
      {"imageCrop", {{"x", -1}, {"width", 1}, {"height", 1}}, "failed: 裁剪区域不合法"},
      {"imageCrop", {{"x", 31}, {"width", 10}, {"height", 1}}, "failed: 裁剪区域超出图片范围"},
      {"imageRotate", {{"angle", "45"}}, "failed: 不支持的旋转角度：45"},
      {"imageRotate", {{"angle", " 90"}}, "failed: 不支持的旋转角度： 90"},
      {"imageConvert", {{"outputPath", at("x.xyz")}}, "failed: 保存图片失败：不支持写入的图片格式：xyz"},
      {"imageResize", {{"width", "wide"}}, "failed: 「wide」不是数字"},
  };
  for (auto& c : cases) {
    Json config = c.extra;
    config["path"] = wide;
    if (!config.contains("outputPath")) config["outputPath"] = at("never.png");
    EXPECT_EQ(run(c.kind, config), c.failure) << c.kind;
  }
  EXPECT_FALSE(fs::exists(at("never.png")));
  // A PNG header that claims 12000 × 12000 pixels is refused before it is decoded.
  std::string bomb = platform::encode_png(gradient(1, 1));
  const unsigned char size[8] = {0, 0, 0x2E, 0xE0, 0, 0, 0x2E, 0xE0};
  bomb.replace(16, 8, reinterpret_cast<const char*>(size), 8);
  util::write_file(at("bomb.png"), bomb);
  EXPECT_EQ(run("imageGrayscale", {{"path", at("bomb.png")}, {"outputPath", at("never.png")}}),
            "failed: 打开图片失败：图片尺寸超过 1 亿像素");
  EXPECT_EQ(run("imageResize", {{"path", at("missing.png")}, {"width", 1}, {"height", 1}}).rfind("failed: 打开图片失败：", 0),
            0u);
}

// A blue square on transparent black, halved by the resize (Lanczos-3) and the thumbnail
// (Mitchell): every output pixel that has any alpha keeps the square's colour (the colour under
// the transparency gives nothing), the inside stays opaque and the far outside transparent;
// the pixels half over the square's edge are half covered (Lanczos-3 rings a little: a few
// levels of alpha either way, two pixels off the edge).
TEST_F(ImageNodes, HalvingASquareOnTransparencyKeepsItsColourAtTheEdge) {
  RgbaImage canvas{40, 40, std::string(40 * 40 * 4, '\0')};
  for (std::uint32_t y = 9; y < 31; ++y)
    for (std::uint32_t x = 9; x < 31; ++x) {
      auto* p = reinterpret_cast<unsigned char*>(&canvas.pixels[(std::size_t{y} * 40 + x) * 4]);
      p[0] = 30, p[1] = 144, p[2] = 255, p[3] = 255;
    }
  const std::string source = png("square.png", canvas);
  struct Case {
    const char* kind;
    Json params;
  } cases[] = {
      {"imageResize", {{"width", 20}, {"height", 20}}},
      {"imageResize", {{"width", 20}, {"height", 20}, {"keepRatio", false}}},
      {"imageThumbnail", {{"width", 20}, {"height", 20}}},
  };
  for (const Case& c : cases) {
    Json params = c.params;
    params["path"] = source;
    params["outputPath"] = at("half.png");
    ASSERT_EQ(run(c.kind, params), "图片已保存：" + at("half.png")) << c.kind;
    const RgbaImage half = read(at("half.png"));
    ASSERT_EQ(half.width, 20u) << c.kind;
    ASSERT_EQ(half.height, 20u) << c.kind;
    int edge_pixels = 0;
    for (std::uint32_t y = 0; y < 20; ++y)
      for (std::uint32_t x = 0; x < 20; ++x) {
        const unsigned char* p = pixel(half, x, y);
        const std::string where = std::string(c.kind) + " at " + std::to_string(x) + "," +
                                  std::to_string(y) + ": " + std::to_string(p[0]) + "," +
                                  std::to_string(p[1]) + "," + std::to_string(p[2]) + "," +
                                  std::to_string(p[3]);
        if (p[3] > 0) {
          EXPECT_NEAR(p[0], 30, 1) << where;
          EXPECT_NEAR(p[1], 144, 1) << where;
          EXPECT_NEAR(p[2], 255, 1) << where;
        }
        const bool inside = x >= 5 && x < 15 && y >= 5 && y < 15;
        const bool far_out = x < 3 || x > 16 || y < 3 || y > 16;
        if (inside) {
          EXPECT_GE(p[3], 240) << where;
        }
        if (far_out) {
          EXPECT_LE(p[3], 8) << where;
        }
        // Source pixels 8 and 9 (and 30 and 31) meet in output pixel 4 (15): half covered.
        if ((x == 4 || x == 15) && y >= 5 && y < 15) {
          ++edge_pixels;
          EXPECT_NEAR(p[3], 128, 24) << where;
        }
      }
    EXPECT_EQ(edge_pixels, 20) << c.kind;
  }
}

TEST_F(ImageNodes, FactsAndTemplateSearch) {
  RgbaImage big = noise(60, 40);
  std::string disguised = at("really-png.jpg");
  util::write_file(disguised, platform::encode_png(big));
  Json facts = out("imageInfo", {{"path", disguised}});
  EXPECT_EQ(facts["width"], Json(60));
  EXPECT_EQ(facts["height"], Json(40));
  EXPECT_EQ(facts["format"], Json("Png"));
  EXPECT_EQ(facts["size"], Json(fs::file_size(disguised)));
  EXPECT_EQ(facts.begin().key(), "path");
  EXPECT_EQ(out("imageInfo", {{"path", at("none.png")}}).get<std::string>().rfind("failed: 打开图片失败：", 0), 0u);
  EXPECT_EQ(out("imageInfo", {{"path", " "}}), Json("failed: 路径不能为空"));

  RgbaImage piece;
  piece.width = 8;
  piece.height = 6;
  for (std::uint32_t y = 0; y < 6; ++y)
    piece.pixels.append(reinterpret_cast<const char*>(pixel(big, 21, 13 + y)), 8 * 4);
  std::string big_path = png("big.png", big), piece_path = png("piece.png", piece);
  Json match = out("imageLocate", {{"path", big_path}, {"source", piece_path}});
  EXPECT_EQ(match["x"], Json(21));
  EXPECT_EQ(match["y"], Json(13));
  EXPECT_EQ(match["width"], Json(8));
  EXPECT_GE(match["score"].get<double>(), 0.99);
  EXPECT_EQ(out("imageLocate", {{"path", big_path}, {"source", piece_path}, {"threshold", 1.5}}),
            Json("failed: 相似度必须在 0 到 1 之间"));
  EXPECT_EQ(out("imageLocate", {{"path", piece_path}, {"source", big_path}}), Json("failed: 小图不能大于大图"));
  EXPECT_EQ(out("imageLocate", {{"path", big_path}, {"source", " "}}), Json("failed: 模板图片不能为空"));
}

TEST_F(ImageNodes, EffectsAndCompositions) {
  std::string a = png("a.png", gradient(100, 50));
  std::string b = png("b.png", gradient(30, 80));
  std::string out = at("o/merged.PNG");
  EXPECT_EQ(run("imageMerge", {{"path", a}, {"source", b}, {"outputPath", out}}), "图片已保存：" + out);
  RgbaImage merged = read(out);
  EXPECT_EQ(merged.width, 130u);
  EXPECT_EQ(merged.height, 80u);
  EXPECT_EQ(pixel(merged, 10, 60)[3], 0);     // below the first picture: transparent
  EXPECT_EQ(pixel(merged, 100, 60)[1], 44);   // the second picture's row 60 (60 * 5 mod 256)
  run("imageMerge", {{"path", a}, {"source", b}, {"outputPath", out}, {"mode", "overlay"}, {"x", -10}});
  EXPECT_EQ(read(out).width, 100u);
  EXPECT_EQ(pixel(read(out), 0, 0)[0], 30);   // the second picture's column 10

  run("imageRound", {{"path", a}, {"outputPath", out}, {"radius", 10}});
  EXPECT_EQ(pixel(read(out), 0, 0)[3], 0);
  EXPECT_EQ(pixel(read(out), 50, 25)[3], 255);
  run("imageRound", {{"path", a}, {"outputPath", out}, {"radius", -5}});
  EXPECT_EQ(pixel(read(out), 0, 0)[3], 255);

  RgbaImage green = gradient(2, 1);
  green.pixels = std::string("\x00\xff\x00\xff\x00\xfe\x00\xff", 8);
  std::string g = png("g.png", green);
  run("imageCutout", {{"path", g}, {"outputPath", out}, {"hex", "#00FF00"}, {"tolerance", 0}});
  EXPECT_EQ(pixel(read(out), 0, 0)[3], 0);
  EXPECT_EQ(pixel(read(out), 1, 0)[3], 255);
  run("imageCutout", {{"path", g}, {"outputPath", out}, {"hex", "00ff00"}, {"tolerance", 300}});
  EXPECT_EQ(pixel(read(out), 1, 0)[3], 0);

  run("imageSaturate", {{"path", g}, {"outputPath", out}, {"factor", 0}});
  const RgbaImage greyed = read(out);
  const unsigned char* grey = pixel(greyed, 0, 0);
  EXPECT_TRUE(grey[0] == grey[1] && grey[1] == grey[2]);
  EXPECT_EQ(run("imageFilter", {{"path", a}, {"filter", "no such"}, {"outputPath", at("f.png")}}),
            "图片已保存：" + at("f.png"));
  EXPECT_EQ(run("imageCompress", {{"path", a}, {"outputPath", at("c.jpeg")}, {"quality", 0}}), "图片已保存：" + at("c.jpeg"));
  EXPECT_EQ(util::read_file(at("c.jpeg")).substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(run("imageWatermark", {{"path", a}, {"source", b}, {"outputPath", at("w.png")}, {"opacity", 1.5}}),
            "图片已保存：" + at("w.png"));
  EXPECT_EQ(read(at("w.png")).width, 100u);

  struct {
    const char* kind;
    Json config;
    const char* failure;
  } refusals[] = {
      {"imageRound", {{"path", a}, {"outputPath", at("r.jpg")}}, "failed: 圆角、拼接和去底必须保存为 .png"},
      {"imageMerge", {{"path", a}, {"outputPath", out}}, "failed: 第二张图片不能为空"},
      {"imageCutout", {{"path", g}, {"outputPath", out}, {"hex", "12345"}}, "failed: 颜色需要写成 #RRGGBB"},
      {"imageCutout", {{"path", g}, {"outputPath", out}, {"hex", "12345z"}}, "failed: 颜色不合法"},
      {"imageCompress", {{"path", a}, {"outputPath", at("c.png")}}, "failed: 压缩结果必须保存为 .jpg 或 .jpeg"},
      {"imageRound", {{"path", " "}, {"outputPath", out}}, "failed: 图片路径不能为空"},
  };
  for (const auto& c : refusals) EXPECT_EQ(run(c.kind, c.config), c.failure) << c.kind;
  EXPECT_FALSE(fs::exists(at("r.jpg")));
}

// GIF and TIFF outputs, the extension choosing, read back: the facts name the format and the
// pixels come back as written (a GIF keeps few colours exactly, alpha below half transparent).
TEST_F(ImageNodes, GifAndTiffAreWrittenAndReadBack) {
  RgbaImage image = gradient(12, 8);
  // Four colours and a transparent corner, so the GIF palette is exact.
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; ++x) {
      char* p = &image.pixels[(std::size_t{y} * image.width + x) * 4];
      p[0] = static_cast<char>(x < 6 ? 200 : 10);
      p[1] = static_cast<char>(y < 4 ? 30 : 140);
      p[2] = 7;
      p[3] = static_cast<char>(x == 0 && y == 0 ? 0 : 255);
    }
  std::string source = png("four.png", image);
  struct Case {
    const char* name;
    const char* format;
  };
  for (const Case& c : {Case{"out.gif", "Gif"}, Case{"out.tif", "Tiff"}, Case{"out.TIFF", "Tiff"}}) {
    EXPECT_EQ(run("imageConvert", {{"path", source}, {"outputPath", at(c.name)}}),
              "图片已保存：" + at(c.name));
    Json facts = out("imageInfo", {{"path", at(c.name)}});
    EXPECT_EQ(facts["format"], c.format) << facts.dump();
    EXPECT_EQ(facts["width"], 12);
    EXPECT_EQ(facts["height"], 8);
    RgbaImage back = platform::decode_image_rgba(util::read_file(at(c.name)));
    ASSERT_EQ(back.width, 12u);
    ASSERT_EQ(back.height, 8u);
    EXPECT_EQ(pixel(back, 0, 0)[3], 0) << c.name;  // transparent
    for (std::uint32_t y = 0; y < 8; ++y)
      for (std::uint32_t x = (y == 0 ? 1 : 0); x < 12; ++x)
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(pixel(back, x, y)), 4),
                  std::string(reinterpret_cast<const char*>(pixel(image, x, y)), 4))
            << c.name << " at " << x << "," << y;
  }
  // A transform reads a TIFF and writes one back in place.
  EXPECT_EQ(run("imageRotate", {{"path", at("out.tif")}, {"angle", "90"}}),
            "图片已保存：" + at("out.tif"));
  EXPECT_EQ(out("imageInfo", {{"path", at("out.tif")}})["width"], 8);
  // A picture of many colours still makes a GIF (its palette reduced).
  EXPECT_EQ(run("imageConvert", {{"path", png("noise.png", noise(40, 30))}, {"outputPath", at("n.gif")}}),
            "图片已保存：" + at("n.gif"));
  EXPECT_EQ(out("imageInfo", {{"path", at("n.gif")}})["format"], "Gif");
}

// ICO, QOI, DDS and OpenEXR outputs: a resize writes each by its extension, the facts name the
// format and size, and a resize reads it back (in place) with its pixels.
TEST_F(ImageNodes, IcoQoiDdsAndExrAreWrittenAndReadBack) {
  RgbaImage image = gradient(16, 8);
  for (std::uint32_t x = 8; x < 16; ++x) image.pixels[x * 4 + 3] = static_cast<char>(100);
  std::string source = png("g.png", image);
  struct Case {
    const char* name;
    const char* format;
    int tolerance;  // OpenEXR keeps linear halves
  };
  for (const Case& c : {Case{"out.ico", "Ico", 0}, Case{"out.QOI", "Qoi", 0},
                        Case{"out.dds", "Dds", 0}, Case{"out.exr", "OpenExr", 1}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run("imageResize", {{"path", source}, {"outputPath", at(c.name)}, {"width", 16},
                                  {"height", 8}}),
              "图片已保存：" + at(c.name));
    Json facts = out("imageInfo", {{"path", at(c.name)}});
    EXPECT_EQ(facts["format"], c.format) << facts.dump();
    EXPECT_EQ(facts["width"], 16);
    EXPECT_EQ(facts["height"], 8);
    RgbaImage back = platform::decode_image_rgba(util::read_file(at(c.name)));
    ASSERT_EQ(back.width, 16u);
    ASSERT_EQ(back.height, 8u);
    for (std::uint32_t y = 0; y < 8; ++y)
      for (std::uint32_t x = 0; x < 16; ++x)
        for (int k = 0; k < 4; ++k)
          ASSERT_LE(std::abs(pixel(back, x, y)[k] - pixel(image, x, y)[k]), c.tolerance)
              << x << "," << y << " channel " << k;
    EXPECT_EQ(run("imageResize", {{"path", at(c.name)}, {"width", 4}, {"height", 2}}),
              "图片已保存：" + at(c.name));
    EXPECT_EQ(platform::decode_image_file(at(c.name)).width, 4u);
  }
  EXPECT_NE(run("imageResize", {{"path", source}, {"outputPath", at("big.ico")}, {"width", 300},
                                {"height", 2}, {"keepRatio", false}}).find("256"),
            std::string::npos);
}

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A 61 MP progressive camera photo goes through the thumbnail and the resize under 1.5 GiB of
// peak; a sparse file of 3 GiB is refused by its size; and a node stopped while it decodes
// spends no CPU after its answer (the decode looks at the node's token).
TEST_F(ImageNodes, CameraPhotosHugeFilesAndTheNodesStop) {
  const std::string photo = at("photo.jpg");
  halcyra::testing::write_camera_jpeg(photo, 9504, 6336, true);
  struct Way {
    const char* kind;
    Json config;
    std::uint32_t width;
  };
  const Way ways[] = {
      {"imageThumbnail", {{"width", 512}, {"height", 512}}, 512},
      {"imageResize", {{"width", 2000}, {"height", 2000}}, 2000},
  };
  for (const Way& way : ways) {
    Json config = way.config;
    config["path"] = photo;
    config["outputPath"] = at(std::string(way.kind) + ".png");
    std::string said;
    const auto mib = halcyra::testing::added_peak_mib([&] { said = run(way.kind, config); });
    std::printf("%s of a 61 MP progressive JPEG: %llu MiB peak\n", way.kind,
                static_cast<unsigned long long>(mib));
    EXPECT_EQ(said, "图片已保存：" + at(std::string(way.kind) + ".png"));
    EXPECT_EQ(read(at(std::string(way.kind) + ".png")).width, way.width);
    EXPECT_LT(mib, 1536u) << way.kind;
  }

  const std::string big = at("big.png");
  halcyra::testing::write_sparse_file(big, 3ull << 30);
  std::string refused;
  const auto mib = halcyra::testing::added_peak_mib([&] {
    refused = run("imageResize", {{"path", big}, {"outputPath", at("b.png")}, {"width", 9}, {"height", 9}});
  });
  EXPECT_EQ(refused, "failed: 打开图片失败：image data too large");
  EXPECT_EQ(out("imageInfo", {{"path", big}}), Json("failed: 打开图片失败：image data too large"));
  EXPECT_LT(mib, 200u);

  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop_.request_stop();
  });
  const std::string stopped =
      run("imageBlur", {{"path", photo}, {"outputPath", at("blur.png")}, {"sigma", 3}});
  stopper.join();
  const double at_answer = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double after = process_cpu_seconds() - at_answer;
  std::printf("a node stopped while decoding: %.2f CPU-seconds in the 1.5 s after its answer\n",
              after);
  EXPECT_EQ(stopped, "failed: " + std::string(kRpaStopped));
  EXPECT_LT(after, 0.5);
  EXPECT_FALSE(fs::exists(at("blur.png")));
}

TEST(PngOutputCheck, ExtensionMustBePng) {
  struct {
    const char* path;
    bool passes;
  } cases[] = {{"/x/out.png", true},      {"/x/OUT.PNG", true},   {"out.Png", true},
               {"/x/out.png.bak", false}, {"/x/out.jpg", false},  {"/x/out", false},
               {"/x/.png", false},        {"/x/a.p\xC3\x91g", false}};
  for (const auto& c : cases) {
    bool passed = true;
    try {
      rpa_require_png_output(c.path);
    } catch (const util::Error& e) {
      passed = false;
      EXPECT_EQ(std::string(e.what()), "圆角、拼接和去底必须保存为 .png");
    }
    EXPECT_EQ(passed, c.passes) << c.path;
  }
}

}  // namespace
}  // namespace halcyra::rpa
