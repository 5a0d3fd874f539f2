// Template matching: the fast scan answers what the plain scan of every position answers
// (ties, transparency, flat templates, the stride and the scaling), and on an Xvfb screen
// of known content a template is found where it was cut and a foreign one is not; the real
// mouse moves through XTest.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include "features/rpa_triggers/screen_match.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/features/rpa_triggers/screen_support.hpp"
#include "tests/support/xvfb.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::rpa_triggers {
namespace {

using platform::RgbaImage;

RgbaImage blank(std::uint32_t w, std::uint32_t h, std::uint8_t grey = 0) {
  RgbaImage image;
  image.width = w;
  image.height = h;
  image.pixels.assign(std::size_t{w} * h * 4, static_cast<char>(grey));
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = static_cast<char>(255);
  return image;
}

void put(RgbaImage& image, std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g,
         std::uint8_t b, std::uint8_t a = 255) {
  char* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
  p[0] = static_cast<char>(r);
  p[1] = static_cast<char>(g);
  p[2] = static_cast<char>(b);
  p[3] = static_cast<char>(a);
}

// Random blocks of `block` pixels.
RgbaImage noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed, std::uint32_t block = 1) {
  std::mt19937 rng(seed);
  RgbaImage image = blank(w, h);
  std::vector<std::uint8_t> cells((w / block + 1) * (h / block + 1) * 3);
  for (auto& c : cells) c = static_cast<std::uint8_t>(rng());
  const std::uint32_t across = w / block + 1;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* c = &cells[((y / block) * across + x / block) * 3];
      put(image, x, y, c[0], c[1], c[2]);
    }
  return image;
}

std::string shown(const ScreenTemplateMatch& m) {
  return std::string(m.found ? "found" : "absent") + " " + std::to_string(m.x) + "," +
         std::to_string(m.y) + " " + std::to_string(m.width) + "x" + std::to_string(m.height);
}

TEST(TemplateMatch, TheFastScanAnswersWhatThePlainScanAnswers) {
  RgbaImage screen = noise(300, 200, 1);
  RgbaImage planted = testing::crop(screen, 123, 77, 20, 12);
  // Ties: the same patch twice; the one higher up wins.
  RgbaImage twice = noise(300, 200, 2);
  RgbaImage patch = noise(16, 16, 3);
  for (auto [px, py] : {std::pair{200u, 150u}, std::pair{40u, 150u}, std::pair{250u, 20u}})
    for (std::uint32_t j = 0; j < 16; ++j)
      std::copy_n(patch.pixels.data() + j * 64, 64,
                  twice.pixels.data() + ((py + j) * 300 + px) * 4);
  // Transparent pixels are left out of the score.
  RgbaImage holed = testing::crop(screen, 50, 60, 24, 24);
  for (std::uint32_t j = 0; j < 24; ++j)
    for (std::uint32_t i = 0; i < 24; ++i)
      if ((i + j) % 3 == 0) put(holed, i, j, 255, 0, 0, 15);
  RgbaImage seven = blank(5, 5);
  for (std::uint32_t i = 0; i < 25; ++i) put(seven, i % 5, i / 5, 9, 9, 9, i < 7 ? 255 : 0);
  RgbaImage tall_screen = noise(1280, 1024, 4, 3);  // above 1,000,000 pixels: stride 2
  RgbaImage big_screen = noise(2560, 1440, 5, 4);   // scaled by 1/2
  struct Case {
    const char* what;
    const RgbaImage& screen;
    RgbaImage templ;
    float confidence;
    std::string expected;
  } cases[] = {
      {"planted", screen, planted, 0.85f, "found 123,77 20x12"},
      {"ties", twice, patch, 0.85f, "found 250,20 16x16"},
      {"holes", screen, holed, 0.99f, "found 50,60 24x24"},
      {"confidence above one is one", screen, planted, 1.7f, "found 123,77 20x12"},
      {"foreign", screen, noise(20, 20, 99), 0.2f, ""},
      {"flat", screen, blank(10, 10, 128), 0.5f, "absent 0,0 10x10"},
      {"seven opaque pixels", screen, seven, 0.5f, "absent 0,0 5x5"},
      {"wider than the screen", screen, blank(301, 2, 7), 0.5f, "absent 0,0 301x2"},
      {"empty", screen, blank(0, 0), 0.5f, "absent 0,0 0x0"},
      {"stride two", tall_screen, testing::crop(tall_screen, 301, 201, 15, 15), 0.85f, ""},
      {"scaled", big_screen, testing::crop(big_screen, 602, 400, 24, 24), 0.85f, "found 602,400 24x24"},
  };
  for (const auto& c : cases) {
    ScreenTemplateMatch plain = match_template_plain(c.screen, c.templ, c.confidence);
    ScreenTemplateMatch fast = match_template(c.screen, c.templ, c.confidence);
    EXPECT_EQ(shown(fast), shown(plain)) << c.what;
    if (!c.expected.empty()) {
      EXPECT_EQ(shown(fast), c.expected) << c.what;
    }
  }
  // With the stride only even positions are tried: 301,201 is found one off.
  ScreenTemplateMatch odd = match_template(tall_screen, testing::crop(tall_screen, 301, 201, 15, 15), 0.5f);
  EXPECT_EQ(odd.x % 2, 0);
  EXPECT_EQ(odd.y % 2, 0);
}

// Where a faster scan could go wrong: a copy of the template with a few pixels changed that
// comes first in scan order, matches against each border (the last positions of a line run
// into the padding of the blocked cross term), odd widths, and templates large and bright
// enough that the 32-bit sums must be widened on the way.
TEST(TemplateMatch, NearMissesBordersAndLargeTemplatesMatchThePlainScan) {
  RgbaImage screen = noise(333, 211, 11);
  RgbaImage templ = testing::crop(screen, 250, 150, 31, 17);
  RgbaImage distracted = screen;
  for (std::uint32_t j = 0; j < 17; ++j)
    std::copy_n(templ.pixels.data() + j * 31 * 4, 31 * 4,
                distracted.pixels.data() + ((20 + j) * 333 + 10) * 4);
  for (std::uint32_t i = 0; i < 3; ++i) put(distracted, 10 + 7 * i, 20 + 5 * i, 255, 255, 255);
  RgbaImage bright = noise(300, 200, 12);
  for (std::size_t i = 0; i < bright.pixels.size(); i += 4)
    for (std::size_t k = 0; k < 3; ++k)
      bright.pixels[i + k] = static_cast<char>(200 + static_cast<std::uint8_t>(bright.pixels[i + k]) % 56);
  RgbaImage wide_screen = noise(1280, 90, 13, 2);
  struct Case {
    const char* what;
    const RgbaImage& screen;
    RgbaImage templ;
    std::string expected;
  } cases[] = {
      {"near miss first in scan order", distracted, templ, "found 250,150 31x17"},
      {"top left corner", screen, testing::crop(screen, 0, 0, 9, 9), "found 0,0 9x9"},
      {"bottom right corner", screen, testing::crop(screen, 333 - 33, 211 - 5, 33, 5),
       "found 300,206 33x5"},
      {"whole screen", screen, testing::crop(screen, 0, 0, 333, 211), "found 0,0 333x211"},
      {"one column wide", screen, testing::crop(screen, 332, 40, 1, 30), "found 332,40 1x30"},
      {"large and bright", bright, testing::crop(bright, 97, 41, 201, 157), "found 97,41 201x157"},
      {"right edge of a wide screen", wide_screen, testing::crop(wide_screen, 1280 - 45, 60, 45, 21),
       "found 1235,60 45x21"},
  };
  for (const auto& c : cases) {
    ScreenTemplateMatch plain = match_template_plain(c.screen, c.templ, 0.85f);
    ScreenTemplateMatch fast = match_template(c.screen, c.templ, 0.85f);
    EXPECT_EQ(shown(fast), shown(plain)) << c.what;
    EXPECT_EQ(shown(fast), c.expected) << c.what;
  }
}

TEST(TemplateMatch, OnAKnownScreenATemplateIsFoundWhereItWasCut) {
  halcyra::testing::Xvfb x;
  ASSERT_TRUE(x.running()) << "Xvfb could not start";
  halcyra::testing::TempDir dir;
  testing::set_random_root(dir.path(), 11);

  RgbaImage screen = capture_primary_screen();
  ASSERT_EQ(screen.width, 1920u);
  util::write_file(dir.path() / "cut.png", platform::encode_png(testing::crop(screen, 699, 402, 64, 64)));
  util::write_file(dir.path() / "foreign.png", platform::encode_png(noise(64, 64, 5, 6)));

  // The search runs on a copy scaled by 2/3: the position comes back within a pixel or two.
  ScreenTemplateMatch found = screen_template_search(dir.path() / "cut.png", 0.85f);
  EXPECT_TRUE(found.found);
  EXPECT_NEAR(found.x, 699, 2);
  EXPECT_NEAR(found.y, 402, 2);
  EXPECT_EQ(found.width, 64u);
  EXPECT_FALSE(screen_template_search(dir.path() / "foreign.png", 0.85f).found);
  std::string failure;
  try {
    wait_for_template(dir.path() / "foreign.png", 0.85f, 0, 10);
  } catch (const util::Error& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure, "等待图像超时：屏幕上未找到模板");
  try {
    screen_template_search(dir.path() / "missing.png", 0.85f);
  } catch (const util::Error& e) {
    failure = e.what();
  }
  EXPECT_TRUE(failure.starts_with("读取模板图失败: ")) << failure;
  try {
    hover_template(dir.path() / "foreign.png", 0.85f);
  } catch (const util::Error& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure, "屏幕上未找到模板图像");

  // The mouse goes to the centre of the match.
  ScreenPoint at = hover_template(dir.path() / "cut.png", 0.85f);
  EXPECT_EQ(at.x, found.x + 32);
  EXPECT_EQ(at.y, found.y + 32);
  const std::string where = "x:" + std::to_string(at.x) + " y:" + std::to_string(at.y) + " ";
  EXPECT_NE(halcyra::testing::x_tool_output({"xdotool", "getmouselocation"}).find(where),
            std::string::npos);
}

TEST(TemplateMatch, WithoutADisplayTheCaptureFails) {
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  ::setenv("DISPLAY", ":9998", 1);
  std::string failure;
  try {
    capture_primary_screen();
  } catch (const util::Error& e) {
    failure = e.what();
  }
  EXPECT_TRUE(failure.starts_with("截屏失败: ")) << failure;
  if (old) ::setenv("DISPLAY", saved.c_str(), 1);
  else ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace halcyra::rpa_triggers
