// The export page, the export work folder and safe base names, through their commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "features/office/export_page.hpp"
#include "tests/features/office/area_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::office {
namespace {

using json::Json;

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(OfficeExportPage, WrapsTheTrimmedHtmlWithTheChosenPageRules) {
  OfficeFilePrepareExportRequest plain{"  <p>x</p>\n", std::nullopt, 400, std::nullopt, false};
  std::string page = build_export_page(plain);
  EXPECT_EQ(
      page.rfind("<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n  <meta charset=\"UTF-8\" />\n",
                 0),
      0u);
  EXPECT_NE(
      page.find(
          "  <style>\n    \n        @page { size: A4; margin: 48px; }\n      \n    html, body"),
      std::string::npos);
  EXPECT_NE(page.find(".single-page {\n      width: 794px;\n"), std::string::npos);
  EXPECT_NE(page.find("<body>\n<div id=\"__export_root__\"><p>x</p></div>\n</body>\n</html>"),
            std::string::npos);
  EXPECT_EQ(page.substr(page.size() - 7), "</html>");
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 35);  // 34 lines, the rule adds two

  OfficeFilePrepareExportRequest paged{"<p>y</p>", 600, 400, true, true};
  page = build_export_page(paged);
  EXPECT_NE(page.find("\n        @page { size: 600px 400px; margin: 48px; }\n        body { width: "
                      "600px; }\n      \n"),
            std::string::npos);
  EXPECT_NE(page.find("<div class=\"single-page\" id=\"__export_root__\"><p>y</p></div>"),
            std::string::npos);
  paged.page_width = -5;
  EXPECT_NE(build_export_page(paged).find("width: 1px;"), std::string::npos);
}

TEST(OfficeExportPage, CommandsAnswerInsideTheirReplies) {
  OfficeApp app;
  testing::TempDir dir;
  auto blank = app.invoke("officeFilePrepareExportHtml", {{"req", {{"html", " \n "}}}});
  ASSERT_TRUE(blank.ok);
  EXPECT_EQ(json::dump(blank.value), R"({"success":false,"html":null,"error":"HTML 内容为空"})");
  auto array = app.invoke("officeFilePrepareExportHtml",
                          {{"req", Json::array({"<b>z</b>", nullptr, nullptr, nullptr, nullptr})}});
  ASSERT_TRUE(array.ok) << array.error;
  EXPECT_EQ(array.value["success"], true);
  EXPECT_FALSE(
      app.invoke("officeFilePrepareExportHtml", {{"req", {{"html", "x"}, {"pageWidth", 1.5}}}}).ok);

  std::string base = dir.path().string();
  auto temp = app.invoke("officeFileGetExportTempDir", {{"userDataDir", " " + base + " "}});
  EXPECT_EQ(temp.value["tempDir"], base + "/tmp/office-export");
  EXPECT_TRUE(std::filesystem::is_directory(base + "/tmp/office-export"));
  EXPECT_EQ(app.invoke("officeFileGetExportTempDir", {{"userDataDir", base}}).value, temp.value);
  EXPECT_EQ(app.invoke("officeFileGetExportTempDir", {{"userDataDir", "data"}}).value["error"],
            "userDataDir 必须是绝对路径: data");
  EXPECT_EQ(app.invoke("officeFileGetExportTempDir", {{"userDataDir", " "}}).value["error"],
            "userDataDir 不能为空");

  struct Case {
    Json given;
    std::string expected;
  };
  for (const auto& c :
       {Case{" a:b*c?.docx ", "abc.docx"}, Case{"<>", "document"}, Case{nullptr, "document"},
        Case{"季度报告 final.v3b", "季度报告 final.v3b"}, Case{"keep\x01x\ty", "keep_x_y"},
        Case{std::string(300, 'a'), std::string(240, 'a')}, Case{repeat("季", 100), repeat("季", 80)}}) {
    auto r = app.invoke("officeFileSanitizeBaseName", {{"baseName", c.given}});
    EXPECT_EQ(r.value, c.expected) << c.given;
  }
  EXPECT_EQ(app.invoke("officeFileSanitizeBaseName").value, "document");
  EXPECT_FALSE(app.invoke("officeFileSanitizeBaseName", {{"baseName", 3}}).ok);
}

}  // namespace
}  // namespace halcyra::office
