// Word-to-HTML conversion through the real node. One case converts a real document with the
// mammoth package that scripts/install-deps installs; the others load a small module of that
// name from the test's own folder, which checks the options the script passes and answers as
// mammoth's public call does, so that every answer of the converter can be staged.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/features/rpa/env_override.hpp"
#include "platform/process/child_process.hpp"
#include "features/office/word_to_html.hpp"
#include "platform/system/archive.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/raw_zip.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::office {
namespace {

using rpa::testing::EnvOverride;
namespace fs = std::filesystem;

// Reads the file as text (a failure rejects with the system's message, as mammoth does for a
// missing file), converts pictures through the given converter and answers one warning.
constexpr const char* kStandInModule = R"JS(const fs = require("fs");
module.exports = {
  images: { imgElement: function (f) { return { toImg: f }; } },
  convertToHtml: async function (input, options) {
    if (options.includeDefaultStyleMap !== true) throw new Error("default style map not asked");
    const text = fs.readFileSync(input.path, "utf8");
    if (text.startsWith("PK")) throw "not a Word document";
    if (text === "hang") {
      console.error("Error: the document is still being written");
      return new Promise(function () { setInterval(function () {}, 1000); });
    }
    const picture = {
      contentType: "image/png",
      read: function (encoding) { return Promise.resolve(Buffer.from("PNG!").toString(encoding)); }
    };
    const img = await options.convertImage.toImg(picture);
    return { value: "<p>" + text + "</p><img src=\"" + img.src + "\" />",
             messages: text === "quiet" ? undefined : [{ type: "warning", message: "w1" }] };
  }
};
)JS";

struct WordToHtml : ::testing::Test {
  halcyra::testing::TempDir dir;
  fs::path doc = dir.path() / "report.docx";

  void SetUp() override {
    ASSERT_TRUE(platform::find_on_path("node")) << "node is installed by scripts/install-deps";
    fs::create_directories(dir.path() / "modules" / "mammoth");
    halcyra::testing::write_file(dir.path() / "modules" / "mammoth" / "index.js", kStandInModule);
    halcyra::testing::write_file(doc, "Hello 世界");
  }
};

TEST_F(WordToHtml, ConvertsWithPicturesAsDataUrls) {
  EnvOverride modules("NODE_PATH", (dir.path() / "modules").string());
  DocxHtmlResult result = rpa_docx_to_html(doc.string());
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(result.content,
            "<p>Hello 世界</p><img src=\"data:image/png;base64,UE5HIQ==\" />");
  ASSERT_TRUE(result.warnings);
  EXPECT_EQ(json::dump(json::Json(*result.warnings)), R"([{"type":"warning","message":"w1"}])");
  EXPECT_FALSE(result.error);
  EXPECT_EQ(json::dump(json::encode(result)).substr(0, 15), R"({"success":true)");

  halcyra::testing::write_file(doc, "quiet");  // mammoth gives no messages: an empty list
  result = rpa_docx_to_html(doc.string());
  ASSERT_TRUE(result.success);
  EXPECT_EQ(result.warnings, std::vector<json::Json>{});
}

TEST_F(WordToHtml, ConverterFailuresComeBackInTheResult) {
  EnvOverride modules("NODE_PATH", (dir.path() / "modules").string());
  DocxHtmlResult missing = rpa_docx_to_html((dir.path() / "absent.docx").string());
  EXPECT_FALSE(missing.success);
  EXPECT_NE(missing.error.value_or("").find("ENOENT"), std::string::npos) << *missing.error;
  EXPECT_FALSE(missing.content);

  halcyra::testing::write_file(doc, "PK zip");  // a failure without a message
  EXPECT_EQ(rpa_docx_to_html(doc.string()).error, "not a Word document");

  // A path that looks like one of node's options stays the file's name.
  fs::path dashed = dir.path() / "--version";
  halcyra::testing::write_file(dashed, "dashed");
  halcyra::testing::write_file(dir.path() / "-p", "p");
  {
    fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    DocxHtmlResult a = rpa_docx_to_html("--version");
    DocxHtmlResult b = rpa_docx_to_html("-p");
    fs::current_path(cwd);
    EXPECT_TRUE(a.success) << a.error.value_or("");
    EXPECT_NE(a.content.value_or("").find("<p>dashed</p>"), std::string::npos);
    EXPECT_NE(b.content.value_or("").find("<p>p</p>"), std::string::npos);
  }
}

// A converter that says why it waits and hangs: ended at the limit, told by it and node's words.
TEST_F(WordToHtml, AHungConversionIsToldByItsLimitAndWhatNodeSaid) {
  EnvOverride modules("NODE_PATH", (dir.path() / "modules").string());
  halcyra::testing::write_file(doc, "hang");
  const DocxHtmlResult result = rpa_docx_to_html(doc.string(), std::chrono::milliseconds(1500));
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "docx 转换失败，超过 1500 毫秒未完成，已终止：Error: the document is still "
                          "being written");
}

TEST_F(WordToHtml, MissingMammothGivesNodesOwnError) {
  // node looks for global modules beside its own prefix: a hard link of it in a folder of the
  // test's is the real node without the installed packages.
  fs::path bin = dir.path() / "bare" / "bin";
  fs::create_directories(bin);
  std::error_code linked;
  fs::create_hard_link(*platform::find_on_path("node"), bin / "node", linked);
  if (linked) GTEST_SKIP() << "node cannot be linked here: " << linked.message();
  EnvOverride path("PATH", bin.string());
  EnvOverride modules("NODE_PATH", (dir.path() / "nothing-here").string());
  EnvOverride home("HOME", dir.path().string());
  DocxHtmlResult result = rpa_docx_to_html(doc.string());
  EXPECT_FALSE(result.success);
  EXPECT_NE(result.error.value_or("").find("Cannot find module 'mammoth'"), std::string::npos)
      << result.error.value_or("");
}

// A Word document of one paragraph and one picture, written as the zip the format is.
constexpr const char* kMakeDocx = R"PY(import base64, sys, zipfile
png = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==")
w = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
r = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
pic = ('<w:r><w:drawing><wp:inline xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing">'
       '<wp:extent cx="9525" cy="9525"/><wp:docPr id="1" name="p"/>'
       '<a:graphic xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main">'
       '<a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture">'
       '<pic:pic xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture">'
       '<pic:nvPicPr><pic:cNvPr id="1" name="p.png"/><pic:cNvPicPr/></pic:nvPicPr>'
       '<pic:blipFill><a:blip ' + r + ' r:embed="rIdImg"/></pic:blipFill><pic:spPr/></pic:pic>'
       '</a:graphicData></a:graphic></wp:inline></w:drawing></w:r>')
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
               '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
               '<Default Extension="xml" ContentType="application/xml"/><Default Extension="png" ContentType="image/png"/>'
               '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
    z.writestr("_rels/.rels", '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
               '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
    z.writestr("word/_rels/document.xml.rels", '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
               '<Relationship Id="rIdImg" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/p.png"/></Relationships>')
    z.writestr("word/media/p.png", png)
    z.writestr("word/document.xml", '<?xml version="1.0"?><w:document ' + w + '><w:body>'
               '<w:p><w:r><w:t>Hello 世界</w:t></w:r></w:p><w:p>' + pic + '</w:p></w:body></w:document>')
)PY";

TEST_F(WordToHtml, ConvertsARealDocumentWithTheInstalledMammoth) {
  // Debian's nodejs comes without npm, which installs the pinned packages: both are installed.
  EXPECT_TRUE(platform::find_on_path("npm")) << "npm is installed by scripts/install-deps";
  fs::path real = dir.path() / "real.docx";
  auto made = platform::run_capture({"python3", "-c", kMakeDocx, real.string()});
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  DocxHtmlResult result = rpa_docx_to_html(real.string());
  ASSERT_TRUE(result.success) << result.error.value_or("")
                              << " (mammoth is installed by scripts/install-deps)";
  const std::string html = result.content.value_or("");
  EXPECT_NE(html.find("<p>Hello 世界</p>"), std::string::npos) << html;
  EXPECT_NE(html.find("<img src=\"data:image/png;base64,iVBORw0KGgo"), std::string::npos) << html;
  ASSERT_TRUE(result.warnings);
}

// What the converter would drop with the element it stands in is given to it in that element's
// place: text of another direction, a simple field's result, moved text; a ruby as its base and
// its annotation. The rest is copied as it means.
TEST(WordPartForHtml, KeepsTheTextTheConverterWouldDrop) {
  const std::string w = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
  auto doc = [&](const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<w:document " + w + "><w:body>" + body +
           "</w:body></w:document>";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<w:p><w:r><w:t>a</w:t></w:r><w:dir w:val=\"rtl\"><w:r><w:t>b</w:t></w:r>"
       "<w:bdo w:val=\"ltr\"><w:r><w:t>c</w:t></w:r></w:bdo></w:dir></w:p>",
       "<w:p><w:r><w:t>a</w:t></w:r><w:r><w:t>b</w:t></w:r><w:r><w:t>c</w:t></w:r></w:p>"},
      {"<w:p><w:fldSimple w:instr=\" MERGEFIELD Name \"><w:r><w:t>«Name»</w:t></w:r></w:fldSimple></w:p>",
       "<w:p><w:r><w:t>«Name»</w:t></w:r></w:p>"},
      {"<w:moveTo w:id=\"1\" w:author=\"A\"><w:p><w:r><w:t>moved</w:t></w:r></w:p></w:moveTo>",
       "<w:p><w:r><w:t>moved</w:t></w:r></w:p>"},
      {"<w:p><w:r><w:rPr><w:sz w:val=\"48\"/></w:rPr><w:ruby><w:rubyPr><w:hps w:val=\"10\"/></w:rubyPr>"
       "<w:rt><w:r><w:t>きもん</w:t></w:r></w:rt><w:rubyBase><w:r><w:t>鬼門</w:t></w:r></w:rubyBase>"
       "</w:ruby></w:r></w:p>",
       "<w:p><w:r><w:rPr><w:sz w:val=\"48\"/></w:rPr><w:t xml:space=\"preserve\">鬼門(きもん)</w:t></w:r></w:p>"},
  };
  for (const auto& [given, want] : cases) {
    bool changed = false;
    const std::string ready = word_part_for_html(doc(given), changed);
    EXPECT_TRUE(changed) << given;
    EXPECT_NE(ready.find(want), std::string::npos) << ready;
  }
  bool changed = true;
  word_part_for_html(doc("<w:p><w:r><w:t>plain</w:t></w:r></w:p>"), changed);
  EXPECT_FALSE(changed);
}

// A package is opened as the package it is: an older Word file (whatever zip it holds) and an
// encrypted package are refused in words before node starts; the right-to-left text of a real
// document comes through mammoth whole.
TEST_F(WordToHtml, OlderAndEncryptedFilesAreRefusedAndDroppedTextKept) {
  EnvOverride path("PATH", (dir.path() / "empty-bin").string());  // node never starts for these
  const std::string package = halcyra::testing::raw_zip({{"word/document.xml", "<w:document/>"}});
  halcyra::testing::write_file(doc, halcyra::testing::compound_file({"WordDocument"}) + package);
  EXPECT_EQ(rpa_docx_to_html(doc.string()).error,
            "这是旧版 Word 文档（.doc，Word 97–2003 格式），不是 .docx");
  halcyra::testing::write_file(doc,
                               halcyra::testing::compound_file({"EncryptionInfo", "EncryptedPackage"}));
  EXPECT_EQ(rpa_docx_to_html(doc.string()).error, "文档已加密（受密码保护），无法读取");
}

TEST_F(WordToHtml, DroppedTextReachesTheInstalledMammoth) {
  fs::path real = dir.path() / "real.docx";
  auto made = platform::run_capture({"python3", "-c", kMakeDocx, real.string()});
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  // The same document with its paragraph inside w:dir and a field's result.
  platform::ZipReader zip = platform::ZipReader::package_from_file(real);
  std::string part = zip.read_part("word/document.xml");
  part.replace(part.find("<w:r><w:t>Hello"), 0, "<w:dir w:val=\"rtl\">");
  part.replace(part.find("</w:t></w:r></w:p>") + 12, 0,
               "</w:dir><w:fldSimple w:instr=\" PAGE \"><w:r><w:t>7</w:t></w:r></w:fldSimple>");
  platform::ZipChanges changes;
  changes.replaced["word/document.xml"] = part;
  const std::string bytes = platform::rewrite_zip(zip, changes);
  halcyra::testing::write_file(real, bytes);
  DocxHtmlResult result = rpa_docx_to_html(real.string());
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_NE(result.content.value_or("").find("<p>Hello 世界7</p>"), std::string::npos)
      << result.content.value_or("");
  EXPECT_TRUE(util::read_file(real) == bytes) << "the user's file was written";
}

TEST_F(WordToHtml, BlankPathAndMissingNode) {
  EnvOverride path("PATH", (dir.path() / "empty-bin").string());
  // Nothing is started for a blank path: without node on PATH it still says only this.
  EXPECT_EQ(rpa_docx_to_html(" \t ").error, "filePath 不能为空");
  EXPECT_EQ(rpa_docx_to_html(doc.string()).error, "启动 node 失败: No such file or directory");
}

TEST(DocxHtmlOutput, ReadsWhatNodeWrote) {
  struct Case {
    const char* out;
    const char* err;
    const char* expected;  // the result as JSON
  };
  const Case cases[] = {
      {R"({"success":true,"content":"<p>x</p>","warnings":[]})", "",
       R"({"success":true,"content":"<p>x</p>","warnings":[]})"},
      {" \n{\"success\":true,\"content\":5,\"warnings\":{}}\n", "", R"({"success":true})"},
      {R"({"success":"true","content":"<p>x</p>"})", "", R"({"success":false,"error":"docx 转换失败"})"},
      {R"({"success":false,"error":"bad zip"})", "ignored", R"({"success":false,"error":"bad zip"})"},
      {R"({"success":false,"error":{"code":1}})", "", R"({"success":false,"error":"docx 转换失败"})"},
      {"[1,2]", "", R"({"success":false,"error":"docx 转换失败"})"},
      {"", "  node: boom \n", R"({"success":false,"error":"node: boom"})"},
      {"  ", "", R"({"success":false,"error":"docx 转换失败"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::dump(json::encode(docx_html_result_from_output(c.out, c.err))), c.expected) << c.out;

  DocxHtmlResult garbled = docx_html_result_from_output("Warning: \xff not json", "");
  EXPECT_FALSE(garbled.success);
  EXPECT_TRUE(garbled.error.value_or("").starts_with("解析 mammoth 输出失败: "))
      << garbled.error.value_or("");
}

}  // namespace
}  // namespace halcyra::office
