// The slide HTML of an export, written with its header, and the page count.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/features/office/area_app.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::office {
namespace {

namespace fs = std::filesystem;
using json::Json;

TEST(OfficeSlides, PreparedHtmlCarriesItsHeaderAndPageCount) {
  OfficeApp app;
  testing::TempDir dir;
  std::string html_path = (dir.path() / "tmp" / "s.html").string();
  std::string output = (dir.path() / "out" / "deck.pdf").string();
  Json request = {{"html",
                   "\n<div class=\"slide-pdf-page a\"></div><div class=\"slide-pdf-page\">"
                   "</div>\n"},
                  {"sourcePaths", {"/d/a--b.pptx", "/d/c.pptx"}},
                  {"htmlPath", html_path},
                  {"outputPath", output},
                  {"baseName", " Q3:deck "}};
  auto r = app.invoke("officeFilePrepareSlidePdfInput", {{"req", request}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(json::dump(r.value), json::dump(Json{{"success", true},
                                                 {"htmlPath", html_path},
                                                 {"outputPath", output},
                                                 {"pageCount", 2},
                                                 {"error", nullptr}}));
  EXPECT_EQ(util::read_file(html_path),
            "<!-- Quentaro slide PDF export: Q3deck -->\n<!-- source: /d/a\u2014b.pptx -->\n"
            "<!-- source: /d/c.pptx -->\n<div class=\"slide-pdf-page a\"></div>"
            "<div class=\"slide-pdf-page\"></div>");
  EXPECT_TRUE(fs::is_directory(dir.path() / "out"));
  EXPECT_FALSE(fs::exists(output));

  request["html"] = "<p>one</p>";
  request["sourcePaths"] = Json::array();
  request["baseName"] = nullptr;
  auto image = app.invoke("officeFilePrepareSlideImageInput", {{"req", request}});
  EXPECT_EQ(image.value["pageCount"], 1);
  EXPECT_EQ(util::read_file(html_path),
            "<!-- Quentaro slide image export: document -->\n\n<p>one</p>");

  struct Case {
    std::string key, value, error;
  };
  for (const auto& c : {Case{"html", "  ", "HTML 内容为空"},
                        Case{"htmlPath", "rel.html", "htmlPath 必须是绝对路径"},
                        Case{"outputPath", "out.pdf", "outputPath 必须是绝对路径"}}) {
    Json bad = request;
    bad[c.key] = c.value;
    auto f = app.invoke("officeFilePrepareSlideImageInput", {{"req", bad}});
    EXPECT_EQ(json::dump(f.value), json::dump(Json{{"success", false},
                                                   {"htmlPath", nullptr},
                                                   {"outputPath", nullptr},
                                                   {"pageCount", 0},
                                                   {"error", c.error}}));
  }
}

}  // namespace
}  // namespace halcyra::office
