// The blank Office packages, read back entry by entry from their zip central directory.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "features/zulk_fs/blank_office.hpp"

namespace halcyra::zulk_fs {
namespace {

struct ZipEntry {
  std::string name;
  std::uint16_t made_by = 0, method = 0, time = 0, date = 0;
  std::uint32_t external = 0;
  std::string data;
};

std::uint32_t le(const std::string& s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s.at(at + i));
  return v;
}

// The entries in central-directory order, with their stored bytes.
std::vector<ZipEntry> read_zip(const std::string& zip) {
  const std::size_t end = zip.size() - 22;
  EXPECT_EQ(le(zip, end, 4), 0x06054b50u) << "no comment, end record last";
  std::size_t at = le(zip, end + 16, 4);
  std::vector<ZipEntry> out;
  for (std::uint32_t i = 0; i < le(zip, end + 10, 2); ++i) {
    EXPECT_EQ(le(zip, at, 4), 0x02014b50u);
    ZipEntry e;
    e.made_by = static_cast<std::uint16_t>(le(zip, at + 4, 2));
    e.method = static_cast<std::uint16_t>(le(zip, at + 10, 2));
    e.time = static_cast<std::uint16_t>(le(zip, at + 12, 2));
    e.date = static_cast<std::uint16_t>(le(zip, at + 14, 2));
    const std::uint32_t size = le(zip, at + 24, 4);
    const std::uint32_t name_length = le(zip, at + 28, 2);
    const std::uint32_t extra = le(zip, at + 30, 2) + le(zip, at + 32, 2);
    e.external = le(zip, at + 38, 4);
    const std::uint32_t local = le(zip, at + 42, 4);
    e.name = zip.substr(at + 46, name_length);
    EXPECT_EQ(le(zip, local, 4), 0x04034b50u);
    const std::size_t data_at = local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2);
    e.data = zip.substr(data_at, size);
    out.push_back(std::move(e));
    at += 46 + name_length + extra;
  }
  return out;
}

const std::string kDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

TEST(BlankOffice, PackagesHoldTheirPartsInOrderStoredWithTheirExactLengths) {
  struct Package {
    const char* what;
    std::string bytes;
    std::vector<std::pair<std::string, std::size_t>> parts;  // name, length in bytes
    const char* line_end;  // after the declaration
  };
  const Package packages[] = {
      {"docx",
       blank_docx_bytes(),
       {{"[Content_Types].xml", 440}, {"_rels/.rels", 302}, {"word/document.xml", 376}},
       "\n"},
      {"pptx",
       blank_pptx_bytes(),
       {{"[Content_Types].xml", 976},
        {"_rels/.rels", 302},
        {"ppt/presentation.xml", 513},
        {"ppt/_rels/presentation.xml.rels", 441},
        {"ppt/slides/slide1.xml", 573},
        {"ppt/slides/_rels/slide1.xml.rels", 311},
        {"ppt/slideLayouts/slideLayout1.xml", 611},
        {"ppt/slideLayouts/_rels/slideLayout1.xml.rels", 311},
        {"ppt/slideMasters/slideMaster1.xml", 880},
        {"ppt/slideMasters/_rels/slideMaster1.xml.rels", 446},
        {"ppt/theme/theme1.xml", 1932}},
       "\r\n"},
  };
  for (const Package& p : packages) {
    std::vector<ZipEntry> entries = read_zip(p.bytes);
    ASSERT_EQ(entries.size(), p.parts.size()) << p.what;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const ZipEntry& e = entries[i];
      EXPECT_EQ(e.name, p.parts[i].first) << p.what;
      EXPECT_EQ(e.data.size(), p.parts[i].second) << p.what << " " << e.name;
      EXPECT_EQ(e.method, 0) << e.name;                    // stored
      EXPECT_EQ(e.made_by >> 8, 3) << e.name;              // Unix attributes
      EXPECT_EQ(e.external >> 16, 0100644u) << e.name;     // a regular file, 0644
      EXPECT_GE(e.date >> 9, 2026 - 1980) << e.name;       // written now, not in 1980
      const std::string head = kDeclaration + p.line_end + "<";
      EXPECT_EQ(e.data.substr(0, head.size()), head) << e.name;
      EXPECT_NE(e.data.back(), '\n') << e.name;
    }
  }
}

TEST(BlankOffice, WordBodyEndsWithAnA4SectionAndSlidesUseTheNamedTheme) {
  std::vector<ZipEntry> docx = read_zip(blank_docx_bytes());
  EXPECT_EQ(docx[2].data,
            kDeclaration + "\n"
            "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">\n"
            "  <w:body>\n"
            "    <w:p/>\n"
            "    <w:sectPr>\n"
            "      <w:pgSz w:w=\"11906\" w:h=\"16838\"/>\n"
            "      <w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\" "
            "w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/>\n"
            "    </w:sectPr>\n"
            "  </w:body>\n"
            "</w:document>");
  std::vector<ZipEntry> pptx = read_zip(blank_pptx_bytes());
  const std::string& theme = pptx[10].data;
  for (const char* piece :
       {R"(<a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1>)",
        R"(<a:accent1><a:srgbClr val="C43E1C"/></a:accent1>)",
        R"(<a:accent5><a:srgbClr val="4472C4"/></a:accent5>)",
        R"(<a:majorFont><a:latin typeface="Calibri Light"/><a:ea typeface="Microsoft YaHei"/>)",
        R"(<a:ln w="19050"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln>)"})
    EXPECT_NE(theme.find(piece), std::string::npos) << piece;
  EXPECT_NE(pptx[4].data.find(R"(<a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr></p:spTree></p:cSld>)"
                              R"(<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>)"),
            std::string::npos);
  // The presentation's relationships name the master and the slide only.
  EXPECT_EQ(pptx[3].data.find("theme"), std::string::npos);

  // Two packages differ at most in the entries' times.
  std::string a = blank_pptx_bytes(), b = blank_pptx_bytes();
  ASSERT_EQ(a.size(), b.size());
  std::vector<ZipEntry> ea = read_zip(a), eb = read_zip(b);
  for (std::size_t i = 0; i < ea.size(); ++i) EXPECT_EQ(ea[i].data, eb[i].data);
}

}  // namespace
}  // namespace halcyra::zulk_fs
