#include "features/zulk_fs/blank_office.hpp"

#include <cstdint>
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

std::uint32_t crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

using Entry = std::pair<std::string_view, std::string_view>;

// A zip archive whose members are stored uncompressed; office readers accept that.
std::string stored_zip(const std::vector<Entry>& entries) {
  std::string out, central;
  constexpr std::uint16_t kDosTime = 0, kDosDate = (1980 - 1980) << 9 | 1 << 5 | 1;
  for (const auto& [name, data] : entries) {
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    std::uint32_t crc = crc32(data);
    auto size = static_cast<std::uint32_t>(data.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, 0);
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<std::uint16_t>(name.size()));
    put16(out, 0);
    out += name;
    out += data;

    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, 0);
    put16(central, kDosTime);
    put16(central, kDosDate);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, static_cast<std::uint16_t>(name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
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

constexpr std::string_view kXml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";

constexpr std::string_view kRelTypeBase =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// A part's relationships file around the given <Relationship> elements.
std::string relationships(std::string_view elements) {
  return std::string(kXml) + R"(<Relationships xmlns=")" + std::string(kRelNs) + R"(">)" +
         std::string(elements) + "</Relationships>";
}

std::string relationship(std::string_view id, std::string_view type, std::string_view target) {
  return R"(<Relationship Id=")" + std::string(id) + R"(" Type=")" + std::string(type) +
         R"(" Target=")" + std::string(target) + R"("/>)";
}

// The relationships of a part that points at one other part, of a type under kRelTypeBase.
std::string single_rel(std::string_view type, std::string_view target) {
  return relationships(relationship("rId1", std::string(kRelTypeBase) + std::string(type), target));
}

std::string root_rels(std::string_view target) {
  return single_rel("officeDocument", target);
}

// [Content_Types].xml: the defaults for .rels and .xml parts, then the given overrides.
std::string content_types(std::string_view overrides) {
  return std::string(kXml) +
         R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
         R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
         R"(<Default Extension="xml" ContentType="application/xml"/>)" +
         std::string(overrides) + "</Types>";
}

}  // namespace

std::string blank_docx_bytes() {
  static const std::string types = content_types(
      R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)");
  static const std::string rels = root_rels("word/document.xml");
  static const std::string document =
      std::string(kXml) +
      R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
      R"(<w:body><w:p/></w:body></w:document>)";
  return stored_zip(
      {{"[Content_Types].xml", types}, {"_rels/.rels", rels}, {"word/document.xml", document}});
}

std::string blank_xlsx_bytes() {
  static const std::string types = content_types(
      R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
      R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)");
  static const std::string rels = root_rels("xl/workbook.xml");
  static const std::string workbook =
      std::string(kXml) +
      R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
      R"(<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>)";
  static const std::string workbook_rels = single_rel("worksheet", "worksheets/sheet1.xml");
  static const std::string sheet =
      std::string(kXml) +
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData/></worksheet>)";
  return stored_zip({{"[Content_Types].xml", types},
                     {"_rels/.rels", rels},
                     {"xl/workbook.xml", workbook},
                     {"xl/_rels/workbook.xml.rels", workbook_rels},
                     {"xl/worksheets/sheet1.xml", sheet}});
}

std::string blank_pptx_bytes() {
  static const std::string p_ns =
      R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
      R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main")";
  static const std::string tree =
      R"(<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/></p:spTree></p:cSld>)";
  static const std::string types = content_types(
      R"(<Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/>)"
      R"(<Override PartName="/ppt/slides/slide1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slide+xml"/>)"
      R"(<Override PartName="/ppt/slideLayouts/slideLayout1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml"/>)"
      R"(<Override PartName="/ppt/slideMasters/slideMaster1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideMaster+xml"/>)"
      R"(<Override PartName="/ppt/theme/theme1.xml" ContentType="application/vnd.openxmlformats-officedocument.theme+xml"/>)");
  static const std::string root = root_rels("ppt/presentation.xml");
  static const std::string presentation =
      std::string(kXml) + "<p:presentation " + p_ns +
      R"(><p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst>)"
      R"(<p:sldIdLst><p:sldId id="256" r:id="rId2"/></p:sldIdLst>)"
      R"(<p:sldSz cx="12192000" cy="6858000"/><p:notesSz cx="6858000" cy="9144000"/></p:presentation>)";
  auto typed = [](std::string_view type) { return std::string(kRelTypeBase) + std::string(type); };
  static const std::string presentation_rels =
      relationships(relationship("rId1", typed("slideMaster"), "slideMasters/slideMaster1.xml") +
                    relationship("rId2", typed("slide"), "slides/slide1.xml") +
                    relationship("rId3", typed("theme"), "theme/theme1.xml"));
  static const std::string slide = std::string(kXml) + "<p:sld " + p_ns + ">" + tree + "</p:sld>";
  static const std::string slide_rels =
      single_rel("slideLayout", "../slideLayouts/slideLayout1.xml");
  static const std::string layout =
      std::string(kXml) + "<p:sldLayout " + p_ns + R"( type="blank">)" + tree + "</p:sldLayout>";
  static const std::string layout_rels =
      single_rel("slideMaster", "../slideMasters/slideMaster1.xml");
  static const std::string master =
      std::string(kXml) + "<p:sldMaster " + p_ns + ">" + tree +
      R"(<p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/>)"
      R"(<p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rId1"/></p:sldLayoutIdLst></p:sldMaster>)";
  static const std::string master_rels =
      relationships(relationship("rId1", typed("slideLayout"), "../slideLayouts/slideLayout1.xml") +
                    relationship("rId2", typed("theme"), "../theme/theme1.xml"));
  static const std::string theme = [] {
    std::string colors;
    const char* names[] = {"dk1",     "lt1",     "dk2",     "lt2",     "accent1", "accent2",
                           "accent3", "accent4", "accent5", "accent6", "hlink",   "folHlink"};
    const char* values[] = {"000000", "FFFFFF", "44546A", "E7E6E6", "4472C4", "ED7D31",
                            "A5A5A5", "FFC000", "5B9BD5", "70AD47", "0563C1", "954F72"};
    for (int i = 0; i < 12; ++i)
      colors += std::string("<a:") + names[i] + R"(><a:srgbClr val=")" + values[i] + R"("/></a:)" +
                names[i] + ">";
    std::string fill = R"(<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>)";
    std::string line =
        R"(<a:ln w="6350"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln>)";
    std::string effect = "<a:effectStyle><a:effectLst/></a:effectStyle>";
    return std::string(kXml) +
           R"(<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Office"><a:themeElements>)" +
           R"(<a:clrScheme name="Office">)" + colors + "</a:clrScheme>" +
           R"(<a:fontScheme name="Office"><a:majorFont><a:latin typeface="Calibri"/><a:ea typeface=""/><a:cs typeface=""/></a:majorFont>)" +
           R"(<a:minorFont><a:latin typeface="Calibri"/><a:ea typeface=""/><a:cs typeface=""/></a:minorFont></a:fontScheme>)" +
           R"(<a:fmtScheme name="Office"><a:fillStyleLst>)" + fill + fill + fill +
           "</a:fillStyleLst><a:lnStyleLst>" + line + line + line +
           "</a:lnStyleLst><a:effectStyleLst>" + effect + effect + effect +
           "</a:effectStyleLst><a:bgFillStyleLst>" + fill + fill + fill +
           "</a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>";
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
