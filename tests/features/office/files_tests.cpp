// The office editor's direct file commands and the choice of a new document's path.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "features/office/files.hpp"
#include "features/zulk_fs/blank_office.hpp"
#include "tests/features/office/area_app.hpp"
#include "tests/support/picture_files.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::office {
namespace {

namespace fs = std::filesystem;
using json::Json;

class OfficeFileTest : public ::testing::Test {
 protected:
  std::string at(const std::string& name) { return (dir_.path() / name).string(); }
  Json call(const std::string& name, const Json& args) {
    auto r = app_.invoke(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    return r.value;
  }

  testing::TempDir dir_;
  OfficeApp app_;
};

TEST_F(OfficeFileTest, OpenGivesTextWordHtmlOrANotice) {
  util::write_file(at("Notes.TXT"), "第一行\nline");
  Json text = call("officeFileOpenByPath", {{"filePath", at("Notes.TXT")}});
  EXPECT_EQ(json::dump(text), json::dump(Json{{"success", true},
                                              {"filePath", at("Notes.TXT")},
                                              {"fileName", "Notes.TXT"},
                                              {"content", "第一行\nline"},
                                              {"error", nullptr}}));

  util::write_file(at("bad.md"), std::string("\xff\xfe", 2));
  Json bad = call("officeFileOpenByPath", {{"filePath", at("bad.md")}});
  EXPECT_EQ(bad["success"], true);
  EXPECT_EQ(bad["content"].get<std::string>().rfind("无法读取文件内容: 读取文件失败: ", 0), 0u);
  Json missing = call("officeFileOpenByPath", {{"filePath", at("none.txt")}});
  EXPECT_EQ(missing["success"], true);
  EXPECT_EQ(missing["content"].get<std::string>().rfind("无法读取文件内容: ", 0), 0u);

  util::write_file(at("blank.docx"), zulk_fs::blank_docx_bytes());
  Json word = call("officeFileOpenByPath", {{"filePath", at("blank.docx")}});
  EXPECT_EQ(word["success"], true);
  EXPECT_EQ(word["fileName"], "blank.docx");
  EXPECT_EQ(word["content"].get<std::string>().find("无法读取Word文档"), std::string::npos)
      << word["content"];

  Json pdf = call("officeFileOpenByPath", {{"filePath", at("none.pdf")}});
  EXPECT_EQ(pdf["content"], "已打开文件: none.pdf\n文件类型: .pdf\n文件路径: " + at("none.pdf") +
                                "\n\n此文件类型不支持在编辑器中直接编辑。");

  Json blank = call("officeFileOpenByPath", {{"filePath", "  "}});
  EXPECT_EQ(json::dump(blank), json::dump(Json{{"success", false},
                                               {"filePath", nullptr},
                                               {"fileName", nullptr},
                                               {"content", nullptr},
                                               {"error", "filePath 不能为空"}}));
  EXPECT_FALSE(app_.invoke("officeFileOpenByPath", {{"filePath", 3}}).ok);
}

TEST_F(OfficeFileTest, SavesWriteTextAndBase64OrSayWhyNot) {
  struct Case {
    const char* command;
    const char* key;
    std::string value;
    std::string file;
    std::string expected;  // the file's bytes, or the error text's beginning
    bool ok;
  };
  const Case cases[] = {
      {"officeFileSaveUtf8", "content", "a\r\nb", "t.txt", "a\r\nb", true},
      // The name as given: "t.txt " is a file of its own, t.txt is left as it was.
      {"officeFileSaveUtf8", "content", "padded", "t.txt ", "padded", true},
      {"officeFileSaveUtf8", "content", "x", "r.DOCX", "DOCX 保存需要二进制数据，请使用 saveBinary",
       false},
      {"officeFileSaveUtf8", "content", "x", "  ", "filePath 不能为空", false},
      {"officeFileSaveUtf8", "content", "x", "none/t.txt", "写入文件失败: ", false},
      {"officeFileSaveBinaryBase64", "base64", "aGk=", "r.docx", "hi", true},
      {"officeFileSaveBinaryBase64", "base64", " data:application/pdf;base64,aGk= ", "d.pdf", "hi",
       true},
      {"officeFileSaveBinaryBase64", "base64", "", "e.bin", "", true},
      {"officeFileSaveBinaryBase64", "base64", "aGk", "p.bin", "base64 解码失败: ", false},
      {"officeFileSaveBinaryBase64", "base64", "aGk=", "none/p.bin", "写入文件失败: ", false},
      {"officeFileSaveBinaryBase64", "base64", "aGk=", "", "filePath 不能为空", false},
  };
  for (const auto& c : cases) {
    std::string path = c.file.find_first_not_of(' ') == std::string::npos ? c.file : at(c.file);
    Json r = call(c.command, {{"filePath", path}, {c.key, c.value}});
    SCOPED_TRACE(std::string(c.command) + " " + c.file);
    ASSERT_EQ(r["success"], c.ok) << r;
    if (c.ok) {
      EXPECT_EQ(r["filePath"], path);
      EXPECT_EQ(r["fileName"], c.file);
      EXPECT_TRUE(r["error"].is_null());
      EXPECT_EQ(util::read_file(path), c.expected);
    } else {
      EXPECT_TRUE(r["filePath"].is_null());
      EXPECT_EQ(r["error"].get<std::string>().rfind(c.expected, 0), 0u) << r["error"];
    }
  }
  EXPECT_EQ(util::read_file(at("t.txt")), "a\r\nb");
  EXPECT_FALSE(fs::exists(at("r.DOCX")));
}

TEST_F(OfficeFileTest, ExistsAndImageDataUrls) {
  util::write_file(at("p.JPG"), "\xff\xd8jpeg");
  util::write_file(at("p.tiff"), "II*");
  EXPECT_EQ(call("officeFileExists", {{"filePath", at("p.JPG")}}), true);
  // The path as given: a padded one names another file, which is not there.
  EXPECT_EQ(call("officeFileExists", {{"filePath", " " + at("p.JPG") + " "}}), false);
  for (const std::string& no : {dir_.path().string(), std::string(" "), at("none")})
    EXPECT_EQ(call("officeFileExists", {{"filePath", no}}), false) << no;

  Json jpg = call("officeFileReadImageDataUrl", {{"imagePath", at("p.JPG")}});
  EXPECT_EQ(jpg["imageData"], "data:image/jpeg;base64,/9hqcGVn");
  EXPECT_EQ(jpg["fileName"], "p.JPG");
  struct Case {
    std::string path, error;
  };
  for (const auto& c : {Case{at("p.tiff"), "不支持的图片格式: .tiff"},
                        Case{at("none.png"), "图片文件不存在"}, Case{" ", "imagePath 不能为空"}}) {
    Json r = call("officeFileReadImageDataUrl", {{"imagePath", c.path}});
    EXPECT_EQ(json::dump(r), json::dump(Json{{"success", false},
                                             {"imagePath", nullptr},
                                             {"fileName", nullptr},
                                             {"imageData", nullptr},
                                             {"error", c.error}}));
  }
  // A sparse file of 3 GiB is refused by its size, before any of it is read.
  testing::write_sparse_file(at("big.png"), 3ull << 30);
  Json big;
  const auto mib = testing::added_peak_mib(
      [&] { big = call("officeFileReadImageDataUrl", {{"imagePath", at("big.png")}}); });
  EXPECT_EQ(big["error"], "图片文件过大: 3072.0 MB，超过 100 MB 的限制");
  EXPECT_EQ(big["success"], false);
  EXPECT_LT(mib, 200u);
}

TEST_F(OfficeFileTest, NewPathCountsPastTakenNames) {
  fs::path folder = dir_.path() / "Documents" / "Ferrowind";
  EXPECT_EQ(office_file_new_path(folder, " 报告.docx "), (folder / "报告.docx").string());
  EXPECT_TRUE(fs::is_directory(folder));
  util::write_file(folder / "报告.docx", "");
  util::write_file(folder / "报告 2.docx", "");
  EXPECT_EQ(office_file_new_path(folder, "报告.docx"), (folder / "报告 3.docx").string());
  util::write_file(folder / "notes", "");
  EXPECT_EQ(office_file_new_path(folder, "notes"), (folder / "notes 2").string());

  EXPECT_EQ(app_.invoke("officeFileNewPath", {{"fileName", "  "}}).error, "文件名不能为空");
  EXPECT_EQ(app_.invoke("officeFileNewPath", {{"fileName", "a/b.docx"}}).error, "文件名非法");
  EXPECT_EQ(app_.invoke("officeFileNewPath", {{"fileName", "a\\b.docx"}}).error, "文件名非法");
}

}  // namespace
}  // namespace halcyra::office

namespace halcyra::office {
namespace {

TEST(OfficeSavePdfBuffer, WritesTheBytesWithThePdfExtension) {
  OfficeApp app;
  testing::TempDir dir;
  std::string base = dir.path().string();
  struct Case {
    std::string given, written;
  };
  for (const auto& c :
       {Case{base + "/new/a.tar.gz", base + "/new/a.tar.pdf"},
        Case{base + "/b", base + "/b.pdf"}, Case{base + "/c.PDF", base + "/c.PDF"},
        // The name as given: white space at its end is part of it.
        Case{base + "/d ", base + "/d .pdf"}}) {
    auto r = app.invoke("officeFileSavePdfBuffer",
                        {{"req", {{"outputPath", c.given}, {"buffer", {37, 80, 68, 70}}}}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["filePath"], c.written) << c.given;
    EXPECT_EQ(util::read_file(c.written), "%PDF");
  }
  auto empty = app.invoke("officeFileSavePdfBuffer",
                          {{"req", json::Json::array({base + "/c.pdf", json::Json::array()})}});
  EXPECT_EQ(empty.value["success"], true);
  EXPECT_EQ(util::read_file(base + "/c.pdf"), "");
  auto relative =
      app.invoke("officeFileSavePdfBuffer", {{"req", {{"outputPath", "x.pdf"}, {"buffer", {1}}}}});
  EXPECT_EQ(relative.value["error"], "outputPath 必须是绝对路径");
  EXPECT_FALSE(app.invoke("officeFileSavePdfBuffer",
                          {{"req", {{"outputPath", base + "/d.pdf"}, {"buffer", {256}}}}})
                   .ok);
}

}  // namespace
}  // namespace halcyra::office
