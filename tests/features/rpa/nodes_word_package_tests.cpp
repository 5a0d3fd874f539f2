// The Word kinds on hand-made packages: a replacement uses the search as written and keeps the
// part well-formed, a hyperlink is bound and placed as the format wants, tables read as the XML
// holds them. Every other part of a package stays byte for byte, and LibreOffice opens each
// result.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/process/child_process.hpp"
#include "platform/system/archive.hpp"
#include "tests/features/rpa/node_fixture.hpp"
#include "tests/support/raw_zip.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;
using Parts = std::map<std::string, std::string>;
namespace fs = std::filesystem;

constexpr const char* kMain = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* kRelations =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kSection = R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/></w:sectPr>)";

// A package of the few parts a reader needs, and a style part no node may touch.
Parts package(const std::string& document, bool relationships = false) {
  Parts parts = {
      {"[Content_Types].xml",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
       R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
       R"(<Default Extension="xml" ContentType="application/xml"/>)"
       R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
       R"(<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)"
       R"(</Types>)"},
      {"_rels/.rels",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
       R"(</Relationships>)"},
      {"word/styles.xml",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
       R"(<w:docDefaults><w:rPrDefault><w:rPr><w:sz w:val="22"/></w:rPr></w:rPrDefault></w:docDefaults>)"
       R"(</w:styles>)"},
      {"word/document.xml", document},
  };
  if (relationships)
    parts["word/_rels/document.xml.rels"] =
        R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
        R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
        R"(</Relationships>)";
  return parts;
}

// A document whose root declares only the w prefix.
std::string only_w(const std::string& body) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)") +
         "<w:document xmlns:w=\"" + kMain + "\"><w:body>" + body + kSection +
         "</w:body></w:document>";
}

void write_package(const std::string& path, const Parts& parts) {
  platform::ZipWriter writer;
  for (const auto& [name, bytes] : parts) writer.add_file(name, bytes);
  util::write_file(path, writer.finish());
}

Parts read_package(const std::string& path) {
  auto reader = platform::ZipReader::from_file(path);
  Parts parts;
  for (const auto& entry : reader.list()) {
    if (entry.is_directory) continue;
    std::string bytes;
    EXPECT_TRUE(reader.read(entry.name, bytes)) << entry.name;
    parts[entry.name] = std::move(bytes);
  }
  return parts;
}

// Every part but the changed ones is as it was; the changed ones are there.
void expect_only_changed(const Parts& before, const Parts& after,
                         const std::set<std::string>& changed) {
  for (const auto& [name, bytes] : before)
    if (!changed.contains(name)) {
      ASSERT_TRUE(after.contains(name)) << name << " is gone";
      EXPECT_TRUE(after.at(name) == bytes) << name << " changed";
    }
  for (const auto& [name, bytes] : after)
    EXPECT_TRUE(before.contains(name) || changed.contains(name)) << name << " was added";
}

class WordPackages : public testing::RpaNodeTest {
 protected:
  WordPackages() : RpaNodeTest("exec-wordpkg", "wf-wordpk1") {}
  std::string at(const std::string& name) const { return (dir_.path() / name).string(); }

  // The text LibreOffice reads out of each document, by file name: one start converts them all.
  std::map<std::string, std::string> libreoffice_texts(const std::vector<std::string>& paths) {
    const fs::path out = dir_.path() / "lo-text";
    platform::ChildOptions options;
    options.argv = {"soffice", "-env:UserInstallation=file://" + (dir_.path() / "lo").string(),
                    "--headless", "--convert-to", "txt:Text", "--outdir", out.string()};
    options.argv.insert(options.argv.end(), paths.begin(), paths.end());
    options.group = platform::ChildOptions::Group::NewSession;
    platform::ChildResult done =
        platform::run_child_to_end(std::move(options), std::nullopt, std::chrono::minutes(2));
    EXPECT_EQ(done.exit_code, 0) << done.stderr_bytes;
    std::map<std::string, std::string> texts;
    for (const std::string& path : paths) {
      const fs::path text = out / (fs::path(path).stem().string() + ".txt");
      if (fs::exists(text))
        texts[fs::path(path).filename().string()] = util::read_file(text.string());
      else
        ADD_FAILURE() << "LibreOffice did not open " << path << ": " << done.stderr_bytes;
    }
    return texts;
  }

  halcyra::testing::TempDir dir_;
};

TEST_F(WordPackages, ReplaceUsesTheSearchAsWrittenAndKeepsThePartWellFormed) {
  // A run written for new readers and again for older ones.
  auto twice = [](const std::string& text) {
    const std::string run = "<w:r><w:t>" + text + "</w:t></w:r>";
    return "<mc:AlternateContent xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/"
           "2006\" xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\">"
           "<mc:Choice Requires=\"w14\">" + run + "</mc:Choice><mc:Fallback>" + run +
           "</mc:Fallback></mc:AlternateContent>";
  };
  struct Case {
    const char* what;
    std::string body;
    std::string search, with;
    int count;
    std::vector<std::string> written;  // in the written part
    std::string read;                  // in LibreOffice's text of the result
  };
  const Case cases[] = {
      {"the blanks around a word are part of the search",
       "<w:p><w:r><w:t>Sand and stone</w:t></w:r></w:p>", " and ", " & ", 1,
       {"<w:t>Sand &amp; stone</w:t>"}, "Sand & stone"},
      {"across runs split mid-word, each keeping its formatting",
       "<w:p><w:r><w:t>Sa</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>nd and st</w:t></w:r>"
       "<w:r><w:t>one</w:t></w:r></w:p>",
       " and ", " & ", 1, {"<w:t>Sa</w:t>", "<w:rPr><w:b/></w:rPr><w:t>nd &amp; st</w:t>"},
       "Sand & stone"},
      {"a simple field's result ends the stretch: never replaced across",
       "<w:p><w:r><w:t xml:space=\"preserve\">Page </w:t></w:r><w:fldSimple w:instr=\" PAGE \">"
       "<w:r><w:t>1</w:t></w:r></w:fldSimple><w:r><w:t>.</w:t></w:r></w:p>",
       "Page 1", "x", 0, {}, "Page 1."},
      {"nor from a simple field's result into the text after it",
       "<w:p><w:fldSimple w:instr=\" PAGE \"><w:r><w:t>1</w:t></w:r></w:fldSimple>"
       "<w:r><w:t xml:space=\"preserve\"> of 3</w:t></w:r></w:p>",
       "1 of", "x", 0, {}, "1 of 3"},
      {"a blank left at the edge of a default-space text: one xml:space, set to keep it",
       "<w:p><w:r><w:t xml:space=\"default\">old word</w:t></w:r></w:p>", "old", "", 1,
       {"<w:t xml:space=\"preserve\"> word</w:t>"}, " word"},
      {"alternate content written twice for older readers: both replaced, counted once",
       "<w:p>" + twice("new box") + "</w:p>", "box", "crate", 1,
       {"<mc:Choice Requires=\"w14\"><w:r><w:t>new crate</w:t>",
        "<mc:Fallback><w:r><w:t>new crate</w:t>"},
       "new crate"},
      {"never matched from one choice into the other",
       "<w:p>" + twice("new box") + "</w:p>", "boxnew", "x", 0, {}, "new box"},
      {"an edge blank in a text with no xml:space gets one",
       "<w:p><w:r><w:t>ab</w:t></w:r></w:p>", "b", "b ", 1,
       {"<w:t xml:space=\"preserve\">ab </w:t>"}, "ab"},
  };
  std::vector<std::string> opened;
  std::vector<std::string> expected_text;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = at("replace" + std::to_string(n++) + ".docx");
    const Parts before = package(only_w(c.body), true);
    write_package(path, before);
    const std::string bytes = util::read_file(path);
    EXPECT_EQ(run("wordReplace", {{"path", path}, {"search", c.search}, {"replace", c.with}}),
              "已在 " + path + " 替换 " + std::to_string(c.count) + " 处");
    if (c.count == 0) {
      EXPECT_TRUE(util::read_file(path) == bytes) << "the file was written";
    } else {
      const Parts after = read_package(path);
      expect_only_changed(before, after, {"word/document.xml"});
      const std::string& xml = after.at("word/document.xml");
      for (const std::string& part : c.written)
        EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;
      EXPECT_EQ(xml.find("xml:space=\"default\""), std::string::npos) << xml;
      EXPECT_NE(xml.find(std::string("</w:p>") + kSection), std::string::npos) << xml;
    }
    opened.push_back(path);
    expected_text.push_back(c.read);
  }
  // White space alone is still no search.
  const std::string path = at("replace0.docx");
  EXPECT_EQ(run("wordReplace", {{"path", path}, {"search", "  "}, {"replace", "x"}}),
            "failed: 查找文本不能为空");

  const auto texts = libreoffice_texts(opened);
  for (std::size_t i = 0; i < opened.size(); ++i) {
    const std::string name = fs::path(opened[i]).filename().string();
    if (!texts.contains(name)) continue;
    EXPECT_NE(texts.at(name).find(expected_text[i]), std::string::npos)
        << name << ": " << texts.at(name);
  }
}

TEST_F(WordPackages, HyperlinkBindsItsPrefixAndGoesBeforeTheSectionProperties) {
  const std::string paragraph = "<w:p><w:r><w:t>First</w:t></w:r></w:p>";
  struct Case {
    const char* what;
    std::string document;
    bool relationships;
    std::vector<std::string> written;  // in the written part
    std::string id;
    std::string own_relationships = "";  // the relationships part as written, when given
    std::string written_relationship = "<Relationship Id=\"";  // how the new one begins
  };
  const std::string declaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
  const Case cases[] = {
      {"a document declaring only w: the relationships prefix is declared on the root",
       only_w(paragraph), false,
       {std::string("<w:document xmlns:w=\"") + kMain + "\" xmlns:r=\"" + kRelations + "\">",
        "<w:p><w:hyperlink r:id=\"rId1\">"},
       "rId1"},
      {"the document's own prefix for the relationships namespace is used",
       std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)") +
           "<w:document xmlns:w=\"" + kMain + "\" xmlns:rel=\"" + kRelations + "\"><w:body>" +
           paragraph + kSection + "</w:body></w:document>",
       true, {"<w:p><w:hyperlink rel:id=\"rId2\">"}, "rId2"},
      {"a document in the default namespace: both prefixes declared",
       std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)") +
           "<document xmlns=\"" + kMain + "\"><body><p><r><t>First</t></r></p>" +
           "<sectPr><pgSz xmlns:w=\"" + kMain + "\" w:w=\"11906\" w:h=\"16838\"/></sectPr>" +
           "</body></document>",
       false,
       {std::string("<document xmlns=\"") + kMain + "\" xmlns:w=\"" + kMain + "\" xmlns:r=\"" +
            kRelations + "\">",
        "<w:p><w:hyperlink r:id=\"rId1\">"},
       "rId1"},
      {"an empty relationships part written as one empty element", only_w(paragraph), false,
       {"<w:p><w:hyperlink r:id=\"rId1\">"}, "rId1",
       declaration + R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"/>)"},
      {"ids in single quotes are ids too", only_w(paragraph), false,
       {"<w:p><w:hyperlink r:id=\"rId4\">"}, "rId4",
       declaration + "<Relationships xmlns='http://schemas.openxmlformats.org/package/2006/relationships'>"
                     "<Relationship Id='rId3' Type='http://schemas.openxmlformats.org/officeDocument/2006/"
                     "relationships/styles' Target='styles.xml'/></Relationships>"},
  };
  std::vector<std::string> opened;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = at("link" + std::to_string(n++) + ".docx");
    Parts before = package(c.document, c.relationships);
    if (!c.own_relationships.empty()) before["word/_rels/document.xml.rels"] = c.own_relationships;
    write_package(path, before);
    EXPECT_EQ(run("wordAddHyperlink",
                  {{"path", path}, {"text", "Halcyra site"}, {"url", "https://example.org/a?b=1&c=2"}}),
              "已在 " + path + " 追加超链接");
    const Parts after = read_package(path);
    expect_only_changed(before, after, {"word/document.xml", "word/_rels/document.xml.rels"});
    const std::string& xml = after.at("word/document.xml");
    for (const std::string& part : c.written)
      EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;
    // The section properties stay the body's last child, after the new paragraph.
    EXPECT_LT(xml.find("hyperlink"), xml.find("sectPr")) << xml;
    EXPECT_TRUE(xml.ends_with("sectPr></w:body></w:document>") ||
                xml.ends_with("sectPr></body></document>"))
        << xml;
    const std::string& rels = after.at("word/_rels/document.xml.rels");
    EXPECT_NE(rels.find(c.written_relationship + c.id +
                        "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                        "relationships/hyperlink\" Target=\"https://example.org/a?b=1&amp;c=2\" "
                        "TargetMode=\"External\"/>"),
              std::string::npos)
        << rels;
    opened.push_back(path);
  }
  for (const auto& [name, text] : libreoffice_texts(opened)) {
    EXPECT_NE(text.find("First"), std::string::npos) << name << ": " << text;
    EXPECT_NE(text.find("Halcyra site"), std::string::npos) << name << ": " << text;
    EXPECT_LT(text.find("First"), text.find("Halcyra site")) << name << ": " << text;
  }
}

TEST_F(WordPackages, TablesReadAsTheDocumentHoldsThem) {
  auto p = [](const std::string& inner) { return "<w:p>" + inner + "</w:p>"; };
  auto r = [](const std::string& text) { return "<w:r><w:t>" + text + "</w:t></w:r>"; };
  auto tc = [](const std::string& inner) { return "<w:tc>" + inner + "</w:tc>"; };
  auto tr = [](const std::string& inner) { return "<w:tr>" + inner + "</w:tr>"; };
  auto tbl = [](const std::string& inner) { return "<w:tbl>" + inner + "</w:tbl>"; };
  const std::string nested = tbl(tr(tc(p(r("inner1"))) + tc(p(r("inner2")))));
  const std::string body =
      p(r("before")) +
      tbl(tr(tc(p(r("x&#x41;y it&apos;s"))) + tc(p(r("line1")) + p(r("line2"))) +
             tc(p("<w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t></w:r>")) +
             tc(p(r("&lt;&amp;lt;&gt; &quot;q&quot;"))) + tc(p("")))) +
      tbl(tr(tc(p(r("outer")) + nested + p(r("after"))) + tc(p(r("second")))) +
          tr(tc(p(r("row2"))) + tc(p(r("end"))))) +
      // A cell written twice for older readers (mc:Choice and mc:Fallback) reads once.
      tbl(tr(tc(p("<mc:AlternateContent xmlns:mc=\"http://schemas.openxmlformats.org/"
                   "markup-compatibility/2006\"><mc:Choice Requires=\"w14\">" + r("new") +
                   "</mc:Choice><mc:Fallback>" + r("old") + "</mc:Fallback></mc:AlternateContent>"))));
  const std::string path = at("tables.docx");
  write_package(path, package(only_w(body)));
  const std::string bytes = util::read_file(path);
  EXPECT_EQ(out("wordReadTables", {{"path", path}}),
            Json::parse(R"([[["xAy it's", "line1\nline2", "a\tb\nc", "<&lt;> \"q\"", ""]],)"
                        R"( [["outer\ninner1\ninner2\nafter", "second"], ["row2", "end"]],)"
                        R"( [["new"]]])"));
  EXPECT_TRUE(util::read_file(path) == bytes) << "reading wrote the file";

  // Fields, links and tracked changes as a reader of the document sees them: a field's result
  // read, its instruction not; a link's text read; deleted text not read, inserted text read.
  const std::string fields =
      tbl(tr(tc(p(r("Page ") + "<w:fldSimple w:instr=\" PAGE \">" + r("1") + "</w:fldSimple>")) +
             tc(p(r("p ") + "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>"
                  " PAGE </w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>" +
                  r("2") + "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>")) +
             tc(p("<w:hyperlink r:id=\"rId9\">" + r("li") + r("nk") + "</w:hyperlink>" + r(" end"))) +
             tc(p(r("keep") + "<w:del w:id=\"1\" w:author=\"A\"><w:r><w:delText>GONE</w:delText>"
                  "</w:r></w:del><w:ins w:id=\"2\" w:author=\"A\">" + r("NEW") + "</w:ins>"))));
  write_package(path, package(std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)") +
                              "<w:document xmlns:w=\"" + kMain + "\" xmlns:r=\"" + kRelations +
                              "\"><w:body>" + fields + kSection + "</w:body></w:document>"));
  EXPECT_EQ(out("wordReadTables", {{"path", path}}),
            Json::parse(R"([[["Page 1", "p 2", "link end", "keepNEW"]]])"));

  // A part that is no XML is refused as such.
  write_package(path, package(only_w("<w:tbl><w:tr><w:tc><w:p></w:tc></w:tr></w:tbl>")));
  EXPECT_TRUE(out("wordReadTables", {{"path", path}})
                  .get<std::string>()
                  .starts_with("failed: Word 正文不是有效的 XML：XML error:"));
}

// A package is written back as an editor saves it: its entries in their own order (here the
// order LibreOffice writes, the content types last), each untouched one with its bytes and
// its time, a folder entry and a picture included; only the parts a node changes differ.
TEST_F(WordPackages, EveryOtherEntryKeepsItsPlaceBytesAndTime) {
  const std::string picture = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0') + "\xff";
  Parts parts = package(only_w("<w:p><w:r><w:t>Sand and stone</w:t></w:r></w:p>"), true);
  const std::vector<std::string> order = {"_rels/.rels", "word/_rels/document.xml.rels",
                                          "word/document.xml", "word/media/",
                                          "word/media/image1.png", "word/styles.xml",
                                          "[Content_Types].xml"};
  parts["word/media/image1.png"] = picture;
  const std::string path = at("order.docx");
  {
    platform::ZipWriter writer(platform::ZipOptions{false, 1500000000});
    for (const std::string& name : order) {
      if (name.ends_with('/')) writer.add_directory(name);
      else writer.add_file(name, parts.at(name));
    }
    util::write_file(path, writer.finish());
  }
  auto entries = [&] {
    auto reader = platform::ZipReader::from_file(path);
    std::vector<std::pair<std::string, std::optional<std::int64_t>>> listed;
    for (const platform::ArchiveEntry& entry : reader.list()) listed.emplace_back(entry.name, entry.mtime);
    return listed;
  };
  const auto listed = entries();
  ASSERT_EQ(listed.size(), order.size());
  ASSERT_EQ(run("wordReplace", {{"path", path}, {"search", " and "}, {"replace", " & "}}),
            "已在 " + path + " 替换 1 处");
  ASSERT_EQ(run("wordAddHyperlink", {{"path", path}, {"text", "site"}, {"url", "https://example.org/"}}),
            "已在 " + path + " 追加超链接");
  const std::set<std::string> changed = {"word/document.xml", "word/_rels/document.xml.rels"};
  const auto after = entries();
  ASSERT_EQ(after.size(), listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(after[i].first, listed[i].first);
    if (!changed.contains(listed[i].first)) {
      EXPECT_EQ(after[i].second, listed[i].second) << listed[i].first;
    }
  }
  parts.erase("word/media/");
  expect_only_changed(parts, read_package(path), changed);
  EXPECT_NE(read_package(path).at("word/document.xml").find("Sand &amp; stone"), std::string::npos);
}

// A cell's text is what its runs hold: w:t, w:tab, w:br and w:cr, w:sym and w:noBreakHyphen as
// what they stand for; a paragraph's tab stops (w:pPr/w:tabs/w:tab) and run properties are
// settings, never text.
TEST_F(WordPackages, TablesReadOnlyWhatTheRunsHold) {
  const std::string stops =
      R"(<w:pPr><w:tabs><w:tab w:val="left" w:pos="720"/><w:tab w:val="decimal" w:pos="1440"/>)"
      R"(</w:tabs><w:rPr><w:b/></w:rPr></w:pPr>)";
  const std::string body =
      "<w:tbl><w:tr>"
      "<w:tc><w:tcPr><w:tcW w:w=\"100\"/></w:tcPr><w:p>" + stops + "<w:r><w:t>G</w:t></w:r></w:p></w:tc>"
      "<w:tc><w:p>" + stops + "<w:r><w:rPr><w:i/></w:rPr><w:t>$</w:t><w:tab/><w:t>00,000</w:t>"
      "<w:tab/></w:r></w:p></w:tc>"
      "<w:tc><w:p><w:r><w:t>a</w:t><w:cr/><w:t>b</w:t><w:noBreakHyphen/><w:t>c</w:t>"
      "<w:sym w:font=\"Symbol\" w:char=\"03A9\"/><w:br w:type=\"page\"/></w:r></w:p></w:tc>"
      "</w:tr></w:tbl>";
  const std::string path = at("stops.docx");
  write_package(path, package(only_w(body)));
  EXPECT_EQ(out("wordReadTables", {{"path", path}}),
            Json::parse(R"([[["G", "$\t00,000\t", "a\nb-c\u03a9"]]])"));
}

// A file is read and changed as a package only when it is one: a Word 97 document holding or
// followed by a zip, other bytes before a package, an encrypted package, two entries of one name
// and a main part that is a link are refused, each in its words, and the file is left byte for
// byte.
TEST_F(WordPackages, OnlyAPackageIsReadOrChanged) {
  Parts parts = package(only_w("<w:tbl><w:tr><w:tc><w:p><w:r><w:t>the cell</w:t></w:r></w:p>"
                               "</w:tc></w:tr></w:tbl>"));
  platform::ZipWriter writer;
  for (const auto& [name, bytes] : parts) writer.add_file(name, bytes);
  const std::string docx = writer.finish();
  std::vector<halcyra::testing::RawZipEntry> entries;
  for (const auto& [name, bytes] : parts) entries.emplace_back(name, bytes);
  auto with = [&](std::vector<halcyra::testing::RawZipEntry> more) {
    for (auto& e : entries)
      if (e.name != "word/document.xml") more.push_back(e);
    return halcyra::testing::raw_zip(more);
  };
  const std::string doc_text =
      "Word 不是有效的 docx：这是旧版 Word 文档（.doc，Word 97–2003 格式的复合文件），"
      "此节点只处理 .docx，不编辑这种格式";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {halcyra::testing::compound_file({"WordDocument", "1Table"}) + docx, doc_text},
      {halcyra::testing::compound_file({"WordDocument", "1Table", "ObjectPool"}) + docx +
           std::string(300, '\0'),
       doc_text},
      {"MZ some program" + docx, "Word 不是有效的 docx：not a zip package"},
      {halcyra::testing::compound_file({"EncryptionInfo", "EncryptedPackage"}),
       "Word 不是有效的 docx：the document is encrypted (password-protected)"},
      {with({{"word/document.xml", only_w("")}, {"word/document.xml", only_w("")}}),
       "Word 不是有效的 docx：the package holds two entries named word/document.xml"},
      {with({{"word/document.xml", "/etc/passwd", halcyra::testing::kRawZipLink}}),
       "读取 docx 条目失败：Zip error: word/document.xml is not a regular file in the package"},
  };
  const std::string path = at("old.docx");
  for (const auto& [bytes, refused] : cases) {
    SCOPED_TRACE(refused);
    util::write_file(path, bytes);
    for (const auto& [kind, params] : std::vector<std::pair<std::string, Json>>{
             {"wordReadTables", Json{{"path", path}}},
             {"wordReplace", Json{{"path", path}, {"search", "the"}, {"replace", "a"}}},
             {"wordAddHyperlink",
              Json{{"path", path}, {"text", "t"}, {"url", "https://example.org/"}}}}) {
      const std::string answer = run(kind, params);
      EXPECT_TRUE(answer.starts_with("failed: " + refused)) << kind << ": " << answer;
      EXPECT_TRUE(util::read_file(path) == bytes) << kind << " wrote the file";
    }
  }
}

// The main part is the one the package relationships name (officeDocument), whatever its name:
// read, replaced in and linked from there, its own relationships beside it.
TEST_F(WordPackages, TheMainPartIsTheOneThePackageNames) {
  Parts parts = package("");
  parts.erase("word/document.xml");
  parts["word/trial.xml"] = only_w(
      "<w:p><w:r><w:t>the text</w:t></w:r></w:p><w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t>"
      "</w:r></w:p></w:tc></w:tr></w:tbl>");
  auto& rels = parts["_rels/.rels"];
  rels.replace(rels.find("word/document.xml"), 17, "word/trial.xml");
  const std::string path = at("trial.docx");
  write_package(path, parts);
  EXPECT_EQ(out("wordReadTables", {{"path", path}}), Json::parse(R"([[["cell"]]])"));
  EXPECT_EQ(run("wordReplace", {{"path", path}, {"search", "the text"}, {"replace", "new"}}),
            "已在 " + path + " 替换 1 处");
  EXPECT_EQ(run("wordAddHyperlink", {{"path", path}, {"text", "site"}, {"url", "https://e.org/"}}),
            "已在 " + path + " 追加超链接");
  const Parts after = read_package(path);
  expect_only_changed(parts, after, {"word/trial.xml", "word/_rels/trial.xml.rels"});
  EXPECT_NE(after.at("word/trial.xml").find("<w:t>new</w:t>"), std::string::npos);
  EXPECT_NE(after.at("word/trial.xml").find("site"), std::string::npos);
  EXPECT_NE(after.at("word/_rels/trial.xml.rels").find("https://e.org/"), std::string::npos);
  EXPECT_FALSE(after.contains("word/document.xml"));

  // A package whose main part is a workbook's holds no Word text.
  Parts book = package("");
  book.erase("word/document.xml");
  book["xl/workbook.xml"] = "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"/>";
  auto& book_rels = book["_rels/.rels"];
  book_rels.replace(book_rels.find("word/document.xml"), 17, "xl/workbook.xml");
  write_package(path, book);
  EXPECT_EQ(run("wordReadTables", {{"path", path}}), "failed: docx 里没有正文");
}

// A replace writes every entry it does not change as it was, container fields and all: stored
// entries stored, times, attributes, extra fields and comments, a link entry, the archive's own
// comment.
TEST_F(WordPackages, AReplaceKeepsEveryOtherEntryAsItWas) {
  Parts parts = package(only_w("<w:p><w:r><w:t>Sand and stone</w:t></w:r></w:p>"), true);
  std::vector<halcyra::testing::RawZipEntry> entries;
  for (const auto& [name, bytes] : parts) {
    entries.emplace_back(name, bytes);
    entries.back().comment = "note of " + name;
    entries.back().time = 0x4321;
  }
  entries.emplace_back("word/media/", "", halcyra::testing::kRawZipFolder);
  entries.emplace_back("word/media/link.png", "../../elsewhere.png", halcyra::testing::kRawZipLink);
  const std::string bytes = halcyra::testing::raw_zip(entries, "written by hand");
  const std::string path = at("container.docx");
  util::write_file(path, bytes);
  ASSERT_EQ(run("wordReplace", {{"path", path}, {"search", " and "}, {"replace", " & "}}),
            "已在 " + path + " 替换 1 处");
  const std::string written = util::read_file(path);
  const auto before = halcyra::testing::raw_zip_records(bytes);
  const auto after = halcyra::testing::raw_zip_records(written);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(before[i].name);
    EXPECT_EQ(after[i].name, before[i].name);
    if (before[i].name == "word/document.xml") continue;
    EXPECT_TRUE(after[i].local_record == before[i].local_record);
    EXPECT_TRUE(after[i].directory_record == before[i].directory_record);
  }
  EXPECT_TRUE(written.ends_with("written by hand"));
  EXPECT_NE(platform::ZipReader::package_from_file(path).read_part("word/document.xml").find(
                "Sand &amp; stone"),
            std::string::npos);
}

}  // namespace
}  // namespace halcyra::rpa
