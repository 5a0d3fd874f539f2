#include "features/zulk_fs/blank_office.hpp"

#include "util/hash.hpp"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

// GCC 12 reports out-of-bounds copies in std::string concatenations of long literals that
// are not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif

namespace halcyra::zulk_fs {

namespace {

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

using Entry = std::pair<std::string_view, std::string_view>;

// The zip format's date and time of a moment in UTC; 1980-01-01 00:00:00 outside its range.
std::pair<std::uint16_t, std::uint16_t> dos_date_time(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(at - day)};
  const int year = static_cast<int>(date.year());
  if (year < 1980 || year > 2107) return {static_cast<std::uint16_t>(1 << 5 | 1), 0};
  auto dos_date =
      static_cast<std::uint16_t>((year - 1980) << 9 | static_cast<unsigned>(date.month()) << 5 |
                                 static_cast<unsigned>(date.day()));
  auto dos_time = static_cast<std::uint16_t>(
      time.hours().count() << 11 | time.minutes().count() << 5 | time.seconds().count() / 2);
  return {dos_date, dos_time};
}

using Entry = std::pair<std::string_view, std::string_view>;

// A zip archive of the entries in order: each stored (method 0), a regular file with the Unix
// permissions 0644, written now (UTC); no folder entries, no comment, no ZIP64, no alignment.
std::string stored_zip(const std::vector<Entry>& entries) {
  constexpr std::uint16_t kVersion = 20;                        // 2.0: stored entries
  constexpr std::uint16_t kMadeByUnix = 3 << 8 | kVersion;      // external attributes are Unix
  constexpr std::uint32_t kRegularFile0644 = 0100644u << 16;    // st_mode in the high half
  const auto [dos_date, dos_time] = dos_date_time(std::chrono::system_clock::now());
  std::string out, central;
  for (const auto& [name, data] : entries) {
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    std::uint32_t crc = util::crc32(data);
    auto size = static_cast<std::uint32_t>(data.size());
    put32(out, 0x04034b50);
    put16(out, kVersion);
    put16(out, 0);  // flags
    put16(out, 0);  // stored
    put16(out, dos_time);
    put16(out, dos_date);
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<std::uint16_t>(name.size()));
    put16(out, 0);
    out += name;
    out += data;

    put32(central, 0x02014b50);
    put16(central, kMadeByUnix);
    put16(central, kVersion);
    put16(central, 0);
    put16(central, 0);
    put16(central, dos_time);
    put16(central, dos_date);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, static_cast<std::uint16_t>(name.size()));
    put16(central, 0);  // extra field
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, kRegularFile0644);
    put32(central, offset);
    central += name;
  }
  auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

// Every part starts with this declaration; Word parts follow it with LF and one tag a line,
// presentation parts with CR LF and the whole root element on one line. No part ends with a
// line end.
constexpr std::string_view kDeclaration =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view kRelationshipType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// One line of a Word part: the indentation of its depth, then the tag.
std::string word_part(std::initializer_list<std::pair<int, std::string_view>> lines) {
  std::string out(kDeclaration);
  for (const auto& [depth, tag] : lines) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    out += tag;
  }
  return out;
}

std::string presentation_part(std::string_view root) {
  return std::string(kDeclaration) + "\r\n" + std::string(root);
}

struct Relationship {
  std::string_view id, type, target;
};

std::string relationship_element(const Relationship& r) {
  return R"(<Relationship Id=")" + std::string(r.id) + R"(" Type=")" +
         std::string(kRelationshipType) + std::string(r.type) + R"(" Target=")" +
         std::string(r.target) + R"("/>)";
}

// A presentation part's relationships, on one line.
std::string presentation_relationships(std::initializer_list<Relationship> items) {
  std::string root =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (const Relationship& r : items) root += relationship_element(r);
  root += "</Relationships>";
  return presentation_part(root);
}

constexpr std::string_view kRelsDefault =
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)";
constexpr std::string_view kXmlDefault =
    R"(<Default Extension="xml" ContentType="application/xml"/>)";
constexpr std::string_view kTypesOpen =
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)";

}  // namespace

std::string blank_docx_bytes() {
  static const std::string types = word_part({
      {0, kTypesOpen},
      {1, kRelsDefault},
      {1, kXmlDefault},
      {1,
       R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"},
      {0, "</Types>"},
  });
  static const std::string rels_line =
      relationship_element({"rId1", "officeDocument", "word/document.xml"});
  static const std::string rels = word_part({
      {0,
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"},
      {1, rels_line},
      {0, "</Relationships>"},
  });
  static const std::string document = word_part({
      {0, R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"},
      {1, "<w:body>"},
      {2, "<w:p/>"},
      {2, "<w:sectPr>"},
      {3, R"(<w:pgSz w:w="11906" w:h="16838"/>)"},
      {3,
       R"(<w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="720" w:footer="720" w:gutter="0"/>)"},
      {2, "</w:sectPr>"},
      {1, "</w:body>"},
      {0, "</w:document>"},
  });
  return stored_zip(
      {{"[Content_Types].xml", types}, {"_rels/.rels", rels}, {"word/document.xml", document}});
}

// A workbook of one empty sheet named "Sheet1", written compactly.
std::string blank_xlsx_bytes() {
  const std::string declaration(kDeclaration);
  static const std::string types =
      declaration + std::string(kTypesOpen) + std::string(kRelsDefault) + std::string(kXmlDefault) +
      R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
      R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
      "</Types>";
  auto relationships = [&](const Relationship& r) {
    return declaration +
           R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" +
           relationship_element(r) + "</Relationships>";
  };
  static const std::string rels = relationships({"rId1", "officeDocument", "xl/workbook.xml"});
  static const std::string workbook =
      declaration +
      R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
      R"(<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>)";
  static const std::string workbook_rels =
      relationships({"rId1", "worksheet", "worksheets/sheet1.xml"});
  static const std::string sheet =
      declaration +
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData/></worksheet>)";
  return stored_zip({{"[Content_Types].xml", types},
                     {"_rels/.rels", rels},
                     {"xl/workbook.xml", workbook},
                     {"xl/_rels/workbook.xml.rels", workbook_rels},
                     {"xl/worksheets/sheet1.xml", sheet}});
}

std::string blank_pptx_bytes() {
  static const std::string ns =
      R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
      R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main")";
  // The empty shape tree of the slide, the layout and the master.
  static const std::string tree =
      R"(<p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>)"
      R"(<p:grpSpPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/><a:chOff x="0" y="0"/>)"
      R"(<a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr></p:spTree>)";
  static const std::string types = presentation_part(
      std::string(kTypesOpen) + std::string(kRelsDefault) + std::string(kXmlDefault) +
      R"(<Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/>)"
      R"(<Override PartName="/ppt/slideMasters/slideMaster1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideMaster+xml"/>)"
      R"(<Override PartName="/ppt/slideLayouts/slideLayout1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml"/>)"
      R"(<Override PartName="/ppt/slides/slide1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slide+xml"/>)"
      R"(<Override PartName="/ppt/theme/theme1.xml" ContentType="application/vnd.openxmlformats-officedocument.theme+xml"/>)"
      "</Types>");
  static const std::string root =
      presentation_relationships({{"rId1", "officeDocument", "ppt/presentation.xml"}});
  static const std::string presentation = presentation_part(
      "<p:presentation " + ns +
      R"(><p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst>)"
      R"(<p:sldIdLst><p:sldId id="256" r:id="rId2"/></p:sldIdLst>)"
      R"(<p:sldSz cx="12192000" cy="6858000"/><p:notesSz cx="6858000" cy="9144000"/></p:presentation>)");
  static const std::string presentation_rels =
      presentation_relationships({{"rId1", "slideMaster", "slideMasters/slideMaster1.xml"},
                                  {"rId2", "slide", "slides/slide1.xml"}});
  static const std::string slide = presentation_part(
      "<p:sld " + ns + "><p:cSld>" + tree +
      "</p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>");
  static const std::string slide_rels =
      presentation_relationships({{"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"}});
  static const std::string layout = presentation_part(
      "<p:sldLayout " + ns + R"( type="blank"><p:cSld name="Blank">)" + tree +
      "</p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>");
  static const std::string layout_rels =
      presentation_relationships({{"rId1", "slideMaster", "../slideMasters/slideMaster1.xml"}});
  static const std::string master = presentation_part(
      "<p:sldMaster " + ns + "><p:cSld>" + tree + "</p:cSld>" +
      R"(<p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" )"
      R"(accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" )"
      R"(folHlink="folHlink"/>)"
      R"(<p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rId1"/></p:sldLayoutIdLst>)"
      R"(<p:txStyles><p:titleStyle/><p:bodyStyle/><p:otherStyle/></p:txStyles></p:sldMaster>)");
  static const std::string master_rels =
      presentation_relationships({{"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"},
                                  {"rId2", "theme", "../theme/theme1.xml"}});
  static const std::string theme = [] {
    std::string colors =
        R"(<a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1>)"
        R"(<a:lt1><a:sysClr val="window" lastClr="FFFFFF"/></a:lt1>)";
    const char* names[] = {"dk2",     "lt2",     "accent1", "accent2", "accent3",
                           "accent4", "accent5", "accent6", "hlink",   "folHlink"};
    const char* values[] = {"44546A", "E7E6E6", "C43E1C", "ED7D31", "A5A5A5",
                            "FFC000", "4472C4", "70AD47", "0563C1", "954F72"};
    for (int i = 0; i < 10; ++i)
      colors += std::string("<a:") + names[i] + R"(><a:srgbClr val=")" + values[i] + R"("/></a:)" +
                names[i] + ">";
    const std::string fill = R"(<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>)";
    std::string lines;
    for (const char* width : {"6350", "12700", "19050"})
      lines += std::string(R"(<a:ln w=")") + width + R"(">)" + fill + "</a:ln>";
    const std::string effect = "<a:effectStyle><a:effectLst/></a:effectStyle>";
    return presentation_part(
        R"(<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Office"><a:themeElements>)"
        R"(<a:clrScheme name="Office">)" +
        colors + "</a:clrScheme>" +
        R"(<a:fontScheme name="Office"><a:majorFont><a:latin typeface="Calibri Light"/>)"
        R"(<a:ea typeface="Microsoft YaHei"/><a:cs typeface=""/></a:majorFont><a:minorFont>)"
        R"(<a:latin typeface="Calibri"/><a:ea typeface="Microsoft YaHei"/><a:cs typeface=""/>)"
        R"(</a:minorFont></a:fontScheme>)"
        R"(<a:fmtScheme name="Office"><a:fillStyleLst>)" +
        fill + fill + fill + "</a:fillStyleLst><a:lnStyleLst>" + lines +
        "</a:lnStyleLst><a:effectStyleLst>" + effect + effect + effect +
        "</a:effectStyleLst><a:bgFillStyleLst>" + fill + fill + fill +
        "</a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>");
  }();
  return stored_zip({{"[Content_Types].xml", types},
                     {"_rels/.rels", root},
                     {"ppt/presentation.xml", presentation},
                     {"ppt/_rels/presentation.xml.rels", presentation_rels},
                     {"ppt/slides/slide1.xml", slide},
                     {"ppt/slides/_rels/slide1.xml.rels", slide_rels},
                     {"ppt/slideLayouts/slideLayout1.xml", layout},
                     {"ppt/slideLayouts/_rels/slideLayout1.xml.rels", layout_rels},
                     {"ppt/slideMasters/slideMaster1.xml", master},
                     {"ppt/slideMasters/_rels/slideMaster1.xml.rels", master_rels},
                     {"ppt/theme/theme1.xml", theme}});
}

}  // namespace halcyra::zulk_fs
