// wordReplace on real .docx packages: the document's text is replaced, its markup never, and
// the document still opens (LibreOffice converts it, the table reader reads it).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "features/zulk_fs/blank_office.hpp"
#include "platform/system/archive.hpp"
#include "tests/features/rpa/node_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;

constexpr const char* kOpen =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><w:body>)";
constexpr const char* kClose =
    R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/></w:sectPr></w:body></w:document>)";

// The blank package of the editor's new documents with this body.
std::string docx_with_body(const std::string& body) {
  const std::string package = zulk_fs::blank_docx_bytes();  // the reader reads these bytes in place
  auto blank = platform::ZipReader::from_memory(package);
  platform::ZipWriter writer;
  for (const auto& entry : blank.list()) {
    std::string bytes;
    EXPECT_TRUE(blank.read(entry.name, bytes)) << entry.name;
    writer.add_file(entry.name,
                    entry.name == "word/document.xml" ? kOpen + body + kClose : bytes);
  }
  return writer.finish();
}

std::string document_xml(const std::string& path) {
  auto reader = platform::ZipReader::from_file(path);
  std::string bytes;
  EXPECT_TRUE(reader.read("word/document.xml", bytes));
  return bytes;
}

class WordNodes : public testing::RpaNodeTest {
 protected:
  WordNodes() : RpaNodeTest("exec-word", "wf-word01") {}
  std::string at(const std::string& name) const { return (dir_.path() / name).string(); }
  std::string replace(const std::string& path, const std::string& search,
                      const std::string& with) {
    return run("wordReplace", {{"path", path}, {"search", search}, {"replace", with}});
  }
  std::string replaced(const std::string& path, int count) {
    return "已在 " + path + " 替换 " + std::to_string(count) + " 处";
  }
  halcyra::testing::TempDir dir_;
};

TEST_F(WordNodes, ReplaceChangesTheTextNotTheMarkupAndTheDocumentOpens) {
  const std::string path = at("body.docx");
  util::write_file(path,
                   docx_with_body(R"(<w:p><w:pPr><w:jc w:val="center"/></w:pPr><w:r><w:t>)"
                                  R"(Every body counts</w:t></w:r></w:p>)"
                                  R"(<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p>)"
                                  R"(</w:tc></w:tr></w:tbl>)"));
  EXPECT_EQ(replace(path, "body", "torso"), replaced(path, 1));
  const std::string xml = document_xml(path);
  EXPECT_NE(xml.find("<w:body>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("</w:body>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<w:t>Every torso counts</w:t>"), std::string::npos) << xml;
  EXPECT_NE(xml.find(R"(<w:jc w:val="center"/>)"), std::string::npos) << xml;

  // A search that only the markup holds finds nothing and writes nothing.
  const std::string before = util::read_file(path);
  EXPECT_EQ(replace(path, "w:val", "x"), replaced(path, 0));
  EXPECT_EQ(replace(path, "center", "left"), replaced(path, 0));
  EXPECT_TRUE(util::read_file(path) == before) << "the file was written";

  // The document opens: our table reader reads it and LibreOffice converts it to its text.
  EXPECT_EQ(out("wordReadTables", {{"path", path}}), Json::parse(R"([[["cell"]]])"));
  EXPECT_EQ(run("wordConvert", {{"path", path}, {"outputPath", at("out/body.txt")}}),
            "已转换 Word 文档：" + at("out/body.txt"));
  const std::string text = util::read_file(at("out/body.txt"));
  EXPECT_NE(text.find("Every torso counts"), std::string::npos) << text;
  EXPECT_NE(text.find("cell"), std::string::npos) << text;
}

TEST_F(WordNodes, ReplaceMatchesTextAcrossRunsAndEntities) {
  struct Case {
    const char* what;
    std::string body;
    std::string search, with;
    int count;
    std::vector<std::string> kept;  // in the written part
  };
  const std::string bold = "<w:rPr><w:b/></w:rPr>";
  const Case cases[] = {
      {"markup characters are text to find and to write",
       "<w:p><w:r><w:t>a &lt;b&gt; &amp; c</w:t></w:r></w:p>", "<b> &", "&<i>", 1,
       {"<w:t>a &amp;&lt;i&gt; c</w:t>"}},
      {"an entity's name is no text", "<w:p><w:r><w:t>a &amp; b</w:t></w:r></w:p>", "amp", "x", 0,
       {}},
      {"across runs: the replacement keeps the first run's formatting",
       "<w:p><w:r>" + bold + "<w:t>Hel</w:t></w:r><w:r><w:t>lo world</w:t></w:r></w:p>", "Hello",
       "Bye", 1, {"<w:r>" + bold + "<w:t>Bye</w:t></w:r><w:r><w:t xml:space=\"preserve\"> world</w:t>"}},
      {"over a bookmark and a proofing mark between the runs",
       "<w:p><w:r><w:t>ab</w:t></w:r><w:bookmarkStart w:id=\"0\" w:name=\"m\"/><w:proofErr "
       "w:type=\"spellStart\"/><w:r><w:t>cd</w:t></w:r><w:bookmarkEnd w:id=\"0\"/></w:p>",
       "bc", "X", 1, {"<w:t>aX</w:t>", "<w:t>d</w:t>", "<w:bookmarkStart w:id=\"0\" w:name=\"m\"/>"}},
      {"never over a tab or from one paragraph into the next",
       "<w:p><w:r><w:t>ab</w:t><w:tab/><w:t>cd</w:t></w:r></w:p><w:p><w:r><w:t>ef</w:t></w:r></w:p>",
       "bc", "X", 0, {}},
      {"every occurrence, each counted once",
       "<w:p><w:r><w:t>aaaa</w:t></w:r></w:p><w:p><w:r><w:t>a</w:t></w:r><w:r><w:t>a</w:t></w:r></w:p>",
       "aa", "b", 3, {"<w:t>bb</w:t>", "<w:t>b</w:t></w:r><w:r><w:t></w:t>"}},
      {"a comment and an attribute with a quote are copied as they mean",
       "<!-- note --><w:p w:rsidR=\"a&quot;b\"><w:r><w:t>old</w:t></w:r></w:p>", "old", "new", 1,
       {"<!-- note -->", "w:rsidR=\"a&quot;b\"", "<w:t>new</w:t>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = at("case.docx");
    util::write_file(path, docx_with_body(c.body));
    const std::string before = util::read_file(path);
    EXPECT_EQ(replace(path, c.search, c.with), replaced(path, c.count));
    if (c.count == 0) {
      EXPECT_TRUE(util::read_file(path) == before) << "the file was written";
      continue;
    }
    const std::string xml = document_xml(path);
    for (const std::string& kept : c.kept) EXPECT_NE(xml.find(kept), std::string::npos) << kept << "\n" << xml;
    EXPECT_NE(xml.find("<w:body>"), std::string::npos);
  }

  // A part that is no XML is refused as such, and left as it was.
  const std::string path = at("broken.docx");
  util::write_file(path, docx_with_body("<w:p><w:r><w:t>old</w:r></w:p>"));
  const std::string before = util::read_file(path);
  EXPECT_TRUE(replace(path, "old", "new").starts_with("failed: Word 正文不是有效的 XML：XML error:"));
  EXPECT_TRUE(util::read_file(path) == before) << "the file was written";
}

// The document kinds given a named pipe at the document's name: each says what it is at once,
// LibreOffice never started for it.
TEST_F(WordNodes, DocumentKindsRefuseANamedPipeAtOnce) {
  struct Case {
    const char* kind;
    const char* name;
    Json config;  // besides "path"
  };
  const Case cases[] = {
      {"wordReadTables", "p1.docx", Json::object()},
      {"wordReplace", "p2.docx", {{"search", "a"}, {"replace", "b"}}},
      {"wordAddHyperlink", "p3.docx", {{"text", "t"}, {"url", "https://example.org"}}},
      {"wordConvert", "p4.docx", {{"outputPath", at("out/p4.pdf")}}},
      {"readExcel", "p5.xlsx", Json::object()},
      {"excelListSheets", "p6.xlsx", Json::object()},
      {"readCsv", "p7.csv", Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_EQ(::mkfifo(at(c.name).c_str(), 0600), 0);
    Json config = c.config;
    config["path"] = at(c.name);
    const std::string said = run(c.kind, config);
    EXPECT_TRUE(said.starts_with("failed: ")) << said;
    EXPECT_NE(said.find("不是普通文件（命名管道）"), std::string::npos) << said;
  }
  EXPECT_FALSE(std::filesystem::exists(at("out/p4.pdf")));
}

// A conversion onto its own input is refused before LibreOffice starts, whatever name the
// output gives the document (itself, another spelling, a link, a hard link, a link to its
// folder), and the document stays as it was; a docx converted to another docx name works.
TEST_F(WordNodes, ConvertNeverWritesOverItsInput) {
  const std::string path = at("self.docx");
  util::write_file(path, docx_with_body("<w:p><w:r><w:t>kept</w:t></w:r></w:p>"));
  const std::string before = util::read_file(path);
  std::filesystem::create_directories(at("sub"));
  std::filesystem::create_symlink(path, at("link.docx"));
  std::filesystem::create_hard_link(path, at("hard.docx"));
  std::filesystem::create_directory_symlink(dir_.path(), at("folder"));
  for (const std::string& output :
       {path, at("sub/../self.docx"), at("./self.docx"), at("link.docx"), at("hard.docx"),
        at("folder/self.docx")}) {
    SCOPED_TRACE(output);
    EXPECT_EQ(run("wordConvert", {{"path", path}, {"outputPath", output}}),
              "failed: 输出路径不能是要转换的 Word 文件本身");
    EXPECT_TRUE(util::read_file(path) == before);
  }
  EXPECT_EQ(run("wordConvert", {{"path", path}, {"outputPath", at("out/other.docx")}}),
            "已转换 Word 文档：" + at("out/other.docx"));
  EXPECT_TRUE(util::read_file(path) == before);
  EXPECT_TRUE(std::filesystem::exists(at("out/other.docx")));
}

}  // namespace
}  // namespace halcyra::rpa
