// The package side of the workbook editor: which parts an edit changes, the small parts it
// changes beside the sheet (sheet list, relationships, content types, styles), new packages,
// and the copy of every other entry as it is.
#include "features/tables/xlsx_edit.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <set>

#include "app/out_of_memory.hpp"
#include "features/tables/formula_refs.hpp"
#include "features/tables/shared_strings.hpp"
#include "features/tables/workbook_readers_common.hpp"
#include "features/tables/xlsx_edit_parts.hpp"
#include "platform/system/archive.hpp"
#include "platform/system/xml_stream.hpp"
#include "util/error.hpp"
#include "util/files_open.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::tables {

using platform::XmlStream;
using platform::ZipReader;

namespace {

using Node = XmlStream::Node;
using Position = std::pair<std::uint64_t, std::uint64_t>;

constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kWorksheetType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
constexpr const char* kWorksheetContent =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
constexpr const char* kStylesContent =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml";
constexpr const char* kWorkbookRels = "xl/_rels/workbook.xml.rels";
constexpr const char* kContentTypes = "[Content_Types].xml";
constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// The styles of a new workbook: one font, the two fills every workbook starts with, one
// border and the plain cell format.
constexpr const char* kStylesBody =
    "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
    "</fonts><fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill>"
    "<patternFill patternType=\"gray125\"/></fill></fills><borders count=\"1\"><border><left/>"
    "<right/><top/><bottom/><diagonal/></border></borders><cellStyleXfs count=\"1\"><xf "
    "numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs><cellXfs "
    "count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
    "</cellXfs><cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/>"
    "</cellStyles>";

std::string styles_part() {
  return std::string(kDeclaration) + "<styleSheet xmlns=\"" + kMainNs + "\">" + kStylesBody +
         "</styleSheet>";
}

std::string read_part(ZipReader& zip, const std::string& name) {
  std::string out;
  if (!zip.read(name, out)) throw util::Error(name + " is missing");
  return out;
}

struct SheetEntry {
  std::string name, id, sheet_id;
};

struct BookParts {
  std::vector<SheetEntry> sheets;
  std::string sheets_prefix;  // the prefix the sheet list's elements carry
  std::string main_ns;        // the workbook's namespace (the strict form's, or the usual one)
};

BookParts read_book(std::string_view workbook) {
  XmlStream xml(platform::xml_pull_from(workbook));
  BookParts book;
  while (xml.next()) {
    if (xml.node() != Node::kElement) continue;
    if (xml.depth() == 0) book.main_ns = std::string(xml.namespace_uri());
    if (xml.name() == "sheets") book.sheets_prefix = prefix_of(xml);
    if (xml.name() != "sheet") continue;
    SheetEntry entry;
    const std::string* name = xml.attribute("name");
    entry.name = name ? *name : "Sheet" + std::to_string(book.sheets.size() + 1);
    if (const std::string* id = xml.attribute("id")) entry.id = *id;
    if (const std::string* sheet_id = xml.attribute("sheetId")) entry.sheet_id = *sheet_id;
    book.sheets.push_back(std::move(entry));
  }
  return book;
}

// The refusal of a new sheet's name, or empty when it may be used.
std::string name_refusal(const std::string& name, const std::vector<std::string>& taken) {
  if (name.empty()) return "名称不能为空";
  if (!util::is_valid_utf8(name)) return "名称不是 UTF-8";
  std::size_t units = 0;  // the format counts UTF-16 units
  for (std::size_t at = 0; at < name.size();)
    units += util::decode_utf8(name, at) > 0xFFFF ? 2 : 1;
  if (units > 31) return "名称不能超过 31 个字符";
  if (name.find_first_of("[]:*?/\\") != std::string::npos) return "名称不能含有 [ ] : * ? / \\";
  if (name.front() == '\'' || name.back() == '\'') return "名称不能以 ' 开头或结尾";
  const std::string lower = util::unicode_lower(name);
  for (const std::string& other : taken)
    if (util::unicode_lower(other) == lower) return "已有同名工作表 " + other;
  return "";
}

std::string next_free_id(const std::vector<PackageRelationship>& rels) {
  std::uint64_t largest = 0;
  for (const PackageRelationship& rel : rels)
    if (rel.id.starts_with("rId"))
      if (auto n = util::parse_decimal_digits(std::string_view(rel.id).substr(3), UINT64_MAX / 2))
        largest = std::max(largest, *n);
  return "rId" + std::to_string(largest + 1);
}

// The relationship type of a sibling of the worksheet kind, named as the package names its
// worksheets' (the strict form included).
std::string sibling_type(const std::vector<PackageRelationship>& rels, std::string_view kind) {
  for (const PackageRelationship& rel : rels)
    if (rel.type.ends_with("/worksheet"))
      return rel.type.substr(0, rel.type.size() - 9) + std::string(kind);
  return std::string(kWorksheetType).substr(0, std::strlen(kWorksheetType) - 9) + std::string(kind);
}

std::string relationship_xml(const std::string& id, const std::string& type,
                             const std::string& target, const std::string& prefix = "") {
  return "<" + prefix + "Relationship Id=\"" + platform::xml_escape_attribute(id) + "\" Type=\"" + platform::xml_escape_attribute(type) +
         "\" Target=\"" + platform::xml_escape_attribute(target) + "\"/>";
}

std::string override_xml(const std::string& part, const char* content,
                         const std::string& prefix = "") {
  return "<" + prefix + "Override PartName=\"/" + platform::xml_escape_attribute(part) + "\" ContentType=\"" + content + "\"/>";
}

std::string fill_rgb(std::uint32_t rgb) {
  static const char* digits = "0123456789ABCDEF";
  std::string out = "FF";
  for (int shift = 20; shift >= 0; shift -= 4) out.push_back(digits[(rgb >> shift) & 0xF]);
  return out;
}

// The styles with every list a fill needs (fonts, fills, borders and the two format lists):
// a list the part lacks (a writer's bare <styleSheet/>) added with the plain entry a new
// workbook starts with, in the format's order, named with the part's own prefix.
std::string complete_styles(const std::string& styles) {
  static constexpr std::string_view kOrder[] = {
      "numFmts", "fonts", "fills", "borders", "cellStyleXfs", "cellXfs",
      "cellStyles", "dxfs", "tableStyles", "colors", "extLst"};
  auto rank = [](std::string_view name) {
    return static_cast<std::size_t>(std::find(std::begin(kOrder), std::end(kOrder), name) -
                                    std::begin(kOrder));
  };
  auto plain = [](std::string_view list, const std::string& p) -> std::string {
    if (list == "fonts")
      return "<" + p + "fonts count=\"1\"><" + p + "font><" + p + "sz val=\"11\"/><" + p +
             "name val=\"Calibri\"/><" + p + "family val=\"2\"/></" + p + "font></" + p + "fonts>";
    if (list == "fills")
      return "<" + p + "fills count=\"2\"><" + p + "fill><" + p +
             "patternFill patternType=\"none\"/></" + p + "fill><" + p + "fill><" + p +
             "patternFill patternType=\"gray125\"/></" + p + "fill></" + p + "fills>";
    if (list == "borders")
      return "<" + p + "borders count=\"1\"><" + p + "border><" + p + "left/><" + p + "right/><" +
             p + "top/><" + p + "bottom/><" + p + "diagonal/></" + p + "border></" + p + "borders>";
    const std::string xf = "<" + p + "xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"" +
                           (list == "cellXfs" ? " xfId=\"0\"/>" : "/>");
    return "<" + p + std::string(list) + " count=\"1\">" + xf + "</" + p + std::string(list) + ">";
  };
  const std::string_view needed[] = {"fonts", "fills", "borders", "cellStyleXfs", "cellXfs"};
  std::set<std::string, std::less<>> present;
  {
    XmlStream xml(platform::xml_pull_from(styles));
    while (xml.next())
      if (xml.node() == Node::kElement && xml.depth() == 1) present.insert(std::string(xml.name()));
  }
  if (std::all_of(std::begin(needed), std::end(needed),
                  [&](std::string_view n) { return present.count(n) > 0; }))
    return styles;
  std::string out, prefix;
  std::size_t next = 0;  // the first needed list not yet looked at
  auto add_before = [&](std::size_t limit) {
    for (; next < std::size(needed) && rank(needed[next]) < limit; ++next)
      if (!present.count(needed[next])) out += plain(needed[next], prefix);
  };
  XmlStream xml(platform::xml_pull_from(styles));
  bool started = false;
  while (xml.next()) {
    if (!started) {
      out = xml.declaration();
      started = true;
    }
    if (xml.node() == Node::kElement && xml.depth() == 0) {
      prefix = prefix_of(xml);
      if (xml.is_empty_element()) {
        StartTag tag = StartTag::of(xml);
        tag.empty = false;
        out += tag.text();
        add_before(std::size(kOrder) + 1);
        out += "</" + tag.name + ">";
        continue;
      }
    } else if (xml.node() == Node::kElement && xml.depth() == 1) {
      add_before(rank(xml.name()));
    } else if (xml.node() == Node::kEnd && xml.depth() == 0) {
      add_before(std::size(kOrder) + 1);
    }
    xml.append_as_written(out);
  }
  return out;
}

// The styles with the fills the written cells ask for: a solid fill (reused when the styles
// hold it already) and, for each cell's old format, that format with the fill (reused too).
// Answers each cell's new format number.
std::map<Position, std::string> add_fills(std::string& styles,
                                          const std::map<Position, std::uint32_t>& fills,
                                          const std::map<Position, std::string>& old_styles) {
  styles = complete_styles(styles);
  // What the styles hold: their fills (a solid one's colour) and their cell formats as written.
  std::vector<std::string> solid;  // per fill: its solid colour, upper-cased, or empty
  std::vector<std::pair<StartTag, std::string>> formats;  // start tag, children as written
  std::string prefix;
  {
    XmlStream xml(platform::xml_pull_from(styles));
    bool in_fills = false, in_xfs = false;
    while (xml.next()) {
      if (xml.node() == Node::kElement && xml.depth() == 0) prefix = prefix_of(xml);
      if (xml.node() == Node::kElement && xml.depth() == 1) {
        in_fills = xml.name() == "fills" && !xml.is_empty_element();
        in_xfs = xml.name() == "cellXfs" && !xml.is_empty_element();
        continue;
      }
      if (xml.node() != Node::kElement) continue;
      if (in_fills && xml.depth() == 2 && xml.name() == "fill") {
        solid.emplace_back();
      } else if (in_fills && xml.name() == "patternFill" && !solid.empty()) {
        const std::string* type = xml.attribute("patternType");
        if (!type || *type != "solid") solid.back() = "-";
      } else if (in_fills && xml.name() == "fgColor" && !solid.empty() && solid.back().empty()) {
        if (const std::string* rgb = xml.attribute("rgb")) solid.back() = util::to_ascii_lower(*rgb);
      } else if (in_xfs && xml.depth() == 2 && xml.name() == "xf") {
        StartTag tag = StartTag::of(xml);
        std::string inner;
        if (!tag.empty) {
          while (xml.next() && !(xml.node() == Node::kEnd && xml.depth() == 2))
            xml.append_as_written(inner);
        }
        formats.emplace_back(std::move(tag), std::move(inner));
      }
    }
  }
  if (formats.empty()) throw util::Error("the styles have no cell formats");
  auto text_of = [](const StartTag& tag, const std::string& inner) {
    return tag.text() + (tag.empty ? "" : inner + "</" + tag.name + ">");
  };
  std::vector<std::string> format_texts;
  for (const auto& [tag, inner] : formats) format_texts.push_back(text_of(tag, inner));

  std::map<std::uint32_t, std::size_t> fill_index;
  std::vector<std::string> new_fills, new_formats;
  std::map<Position, std::string> result;
  for (const auto& [at, rgb] : fills) {
    auto [known, fresh] = fill_index.try_emplace(rgb, 0);
    if (fresh) {
      const std::string wanted = util::to_ascii_lower(fill_rgb(rgb));
      auto found = std::find(solid.begin(), solid.end(), wanted);
      if (found != solid.end()) {
        known->second = static_cast<std::size_t>(found - solid.begin());
      } else {
        known->second = solid.size() + new_fills.size();
        new_fills.push_back("<" + prefix + "fill><" + prefix + "patternFill patternType=\"solid\"><" +
                            prefix + "fgColor rgb=\"" + fill_rgb(rgb) + "\"/><" + prefix +
                            "bgColor indexed=\"64\"/></" + prefix + "patternFill></" + prefix +
                            "fill>");
      }
    }
    std::size_t base = 0;
    if (auto old = old_styles.find(at); old != old_styles.end())
      base = util::parse_decimal_digits(old->second, formats.size() - 1).value_or(0);
    StartTag tag = formats[base].first;
    tag.set("fillId", std::to_string(known->second));
    tag.set("applyFill", "1");
    const std::string wanted = text_of(tag, formats[base].second);
    std::size_t index;
    if (auto same = std::find(format_texts.begin(), format_texts.end(), wanted);
        same != format_texts.end()) {
      index = static_cast<std::size_t>(same - format_texts.begin());
    } else if (auto added = std::find(new_formats.begin(), new_formats.end(), wanted);
               added != new_formats.end()) {
      index = format_texts.size() + static_cast<std::size_t>(added - new_formats.begin());
    } else {
      index = format_texts.size() + new_formats.size();
      new_formats.push_back(wanted);
    }
    result[at] = std::to_string(index);
  }
  // The styles again, with the new fills and formats and their counts.
  auto grow = [&](std::string_view list, const std::vector<std::string>& added, std::size_t total) {
    if (added.empty()) return;
    std::string joined;
    for (const std::string& item : added) joined += item;
    std::string counted;
    {
      XmlStream xml(platform::xml_pull_from(styles));
      bool started = false;
      while (xml.next()) {
        if (!started) {
          counted = xml.declaration();
          started = true;
        }
        if (xml.node() == Node::kElement && xml.depth() == 1 && xml.name() == list) {
          StartTag tag = StartTag::of(xml);
          tag.set("count", std::to_string(total));
          const bool empty = tag.empty;
          tag.empty = false;
          counted += tag.text();
          if (empty) counted += joined + "</" + tag.name + ">";
          continue;
        }
        if (xml.node() == Node::kEnd && xml.depth() == 1 && xml.name() == list) counted += joined;
        xml.append_as_written(counted);
      }
    }
    styles = std::move(counted);
  };
  if (solid.empty() && !new_fills.empty()) throw util::Error("the styles have no fills");
  grow("fills", new_fills, solid.size() + new_fills.size());
  grow("cellXfs", new_formats, formats.size() + new_formats.size());
  return result;
}

// The children of a workbook that the format puts after its calculation settings.
constexpr std::string_view kAfterCalc[] = {
    "oleSize",       "customWorkbookViews", "pivotCaches",       "smartTagPr",
    "smartTagTypes", "webPublishing",       "fileRecoveryPr",    "webPublishObjects",
    "extLst"};

// The workbook asking the spreadsheet program to compute every formula when it opens the
// file: a written formula has no stored value, and a program that trusts the stored values
// would show none for it.
std::string compute_on_load(std::string_view workbook) {
  XmlStream xml(platform::xml_pull_from(workbook));
  std::string out, prefix;
  bool started = false, done = false;
  while (xml.next()) {
    if (!started) {
      out = xml.declaration();
      started = true;
    }
    if (xml.node() == Node::kElement && xml.depth() == 0) prefix = prefix_of(xml);
    if (!done && xml.depth() == 1 && xml.node() == Node::kElement && xml.name() == "calcPr") {
      StartTag tag = StartTag::of(xml);
      tag.set("fullCalcOnLoad", "1");
      out += tag.text();
      done = true;
      continue;
    }
    const bool later = xml.node() == Node::kElement && xml.depth() == 1 &&
                       std::find(std::begin(kAfterCalc), std::end(kAfterCalc), xml.name()) !=
                           std::end(kAfterCalc);
    if (!done && (later || (xml.node() == Node::kEnd && xml.depth() == 0))) {
      out += "<" + prefix + "calcPr fullCalcOnLoad=\"1\"/>";
      done = true;
    }
    xml.append_as_written(out);
  }
  return out;
}

// The name of a new part that no entry has in any letter case: stem + ".xml" when plain, else
// stem + n + ".xml".
std::string free_part(const PartNames& names, const std::string& stem, bool plain = false) {
  if (plain && !names.contains(stem + ".xml")) return stem + ".xml";
  for (std::size_t n = plain ? 2 : 1;; ++n) {
    std::string name = stem + std::to_string(n) + ".xml";
    if (!names.contains(name)) return name;
  }
}

// A target relative to the workbook part's folder.
std::string relative_to(const std::string& folder, const std::string& part) {
  return part.starts_with(folder) ? part.substr(folder.size()) : "/" + part;
}

}  // namespace

// ---- the pieces both halves use --------------------------------------------------------

StartTag StartTag::of(XmlStream& xml) {
  std::string written;
  xml.append_as_written(written);
  return parse(written);
}

StartTag StartTag::parse(std::string_view w) {
  StartTag tag;
  std::size_t i = 1;
  while (i < w.size() && w[i] != ' ' && w[i] != '>' && w[i] != '/') tag.name.push_back(w[i++]);
  while (i < w.size()) {
    while (i < w.size() && w[i] == ' ') ++i;
    if (i >= w.size() || w[i] == '>') break;
    if (w[i] == '/') {
      tag.empty = true;
      break;
    }
    std::size_t eq = w.find('=', i);
    if (eq == std::string_view::npos || eq + 1 >= w.size()) break;
    std::size_t close = w.find('"', eq + 2);
    if (close == std::string_view::npos) break;
    tag.attributes.emplace_back(std::string(w.substr(i, eq - i)),
                                std::string(w.substr(eq + 2, close - eq - 2)));
    i = close + 1;
  }
  return tag;
}

const std::string* StartTag::find(std::string_view key) const {
  for (const auto& [name, value] : attributes)
    if (name == key) return &value;
  return nullptr;
}

void StartTag::set(std::string_view key, std::string value) {
  for (auto& [name, old] : attributes)
    if (name == key) {
      old = std::move(value);
      return;
    }
  attributes.emplace_back(std::string(key), std::move(value));
}

void StartTag::erase(std::string_view key) {
  std::erase_if(attributes, [&](const auto& a) { return a.first == key; });
}

std::string StartTag::text() const {
  std::string out = "<" + name;
  for (const auto& [key, value] : attributes) out += " " + key + "=\"" + value + "\"";
  out += empty ? "/>" : ">";
  return out;
}

std::string stored_number(double value) { return spreadsheet_number_text(value); }

std::string cell_reference(std::uint64_t row, std::uint64_t column) {
  return column_letters(column) + std::to_string(row + 1);
}

std::string prefix_of(XmlStream& xml) {
  std::string_view name = xml.qualified_name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(name.substr(0, colon + 1));
}

void append_cell_xml(std::string& out, std::string_view prefix, std::uint64_t row,
                     std::uint64_t column, const CellWrite& cell, const std::string* style,
                     std::optional<std::size_t> shared) {
  using Kind = CellWrite::Kind;
  if (cell.kind == Kind::kEmpty && !style) return;
  const std::string p(prefix);
  out += "<" + p + "c r=\"" + cell_reference(row, column) + "\"";
  if (style) out += " s=\"" + *style + "\"";
  switch (cell.kind) {
    case Kind::kEmpty:
      out += "/>";
      return;
    case Kind::kNumber:
      out += "><" + p + "v>" + stored_number(cell.number) + "</" + p + "v>";
      break;
    case Kind::kBool:
      out += " t=\"b\"><" + p + "v>" + (cell.flag ? "1" : "0") + "</" + p + "v>";
      break;
    case Kind::kFormula:
      out += "><" + p + "f>" + platform::xml_escape_text(cell.text) + "</" + p + "f>";
      break;
    case Kind::kError:
      out += " t=\"e\"><" + p + "v>" + platform::xml_escape_text(cell.text) + "</" + p + "v>";
      break;
    case Kind::kText: {
      if (shared) {
        out += " t=\"s\"><" + p + "v>" + std::to_string(*shared) + "</" + p + "v>";
        break;
      }
      // Characters XML cannot hold in the format's _xHHHH_ form.
      const std::string text = encode_workbook_text(cell.text);
      const bool keep_blanks = !text.empty() && (std::isspace(static_cast<unsigned char>(text.front())) ||
                                                 std::isspace(static_cast<unsigned char>(text.back())) ||
                                                 text.find_first_of("\t\n\r") != std::string::npos);
      out += " t=\"inlineStr\"><" + p + "is><" + p + "t" +
             (keep_blanks ? " xml:space=\"preserve\">" : ">") + platform::xml_escape_text(text) +
             "</" + p + "t></" + p + "is>";
      break;
    }
  }
  out += "</" + p + "c>";
}

// ---- packages ---------------------------------------------------------------------------

bool is_xlsx_package(const std::string& path) {
  try {
    util::open_regular_file(path, O_RDONLY);  // a pipe or a device is no package
    ZipReader zip = ZipReader::from_file(path);
    const PartNames parts(zip);
    const std::string book = office_document_part(zip, parts, {"xl/workbook.xml"});
    if (book.empty()) return false;
    // The main part is a workbook (not a document's or a presentation's).
    auto entry = open_listed_part(zip, book);
    auto xml = xml_of(*entry);
    while (xml->next())
      if (xml->node() == XmlStream::Node::kElement) return xml->name() == "workbook";
    return false;
  } catch (const util::Error&) {
    return false;
  }
}

std::string new_xlsx_package(const std::vector<BookSheet>& sheets, const EditTexts& texts) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    std::string name = sheets[i].name.empty() ? "Sheet" + std::to_string(i + 1) : sheets[i].name;
    if (std::string refusal = name_refusal(name, names); !refusal.empty())
      throw util::Error(texts.bad_name + refusal);
    names.push_back(std::move(name));
  }
  if (names.empty()) names.push_back("Sheet1");
  std::vector<std::string> strings;
  std::map<std::string, std::size_t> string_index;
  std::string types = std::string(kDeclaration) +
                      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-"
                      "package.relationships+xml\"/><Default Extension=\"xml\" "
                      "ContentType=\"application/xml\"/>" +
                      override_xml("xl/workbook.xml",
                                   "application/vnd.openxmlformats-officedocument.spreadsheetml."
                                   "sheet.main+xml") +
                      override_xml("xl/styles.xml", kStylesContent);
  std::string book = std::string(kDeclaration) + "<workbook xmlns=\"" + kMainNs + "\" xmlns:r=\"" +
                     kRelNs + "\"><sheets>";
  std::string rels = std::string(kDeclaration) +
                     "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                     "relationships\">";
  std::vector<std::pair<std::string, std::string>> parts;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    book += "<sheet name=\"" + platform::xml_escape_attribute(names[i]) + "\" sheetId=\"" + n + "\" r:id=\"rId" +
            n + "\"/>";
    rels += relationship_xml("rId" + n, kWorksheetType, "worksheets/sheet" + n + ".xml");
    types += override_xml("xl/worksheets/sheet" + n + ".xml", kWorksheetContent);
    std::string sheet = std::string(kDeclaration) + "<worksheet xmlns=\"" + kMainNs +
                        "\" xmlns:r=\"" + kRelNs + "\"><sheetData>";
    if (i < sheets.size()) {
      for (const auto& [r, cells] : sheets[i].rows) {
        if (r >= kSheetRows) throw util::Error(texts.cell + "行号超出工作表的范围");
        std::string body;
        for (const auto& [c, book_cell] : cells) {
          if (c >= kSheetColumns) throw util::Error(texts.cell + "列号超出工作表的范围");
          CellWrite write;
          std::optional<std::size_t> shared;
          switch (book_cell.kind) {
            case BookCell::Kind::kNumber:
              write.kind = CellWrite::Kind::kNumber;
              write.number = book_cell.number;
              break;
            case BookCell::Kind::kBool:
              write.kind = CellWrite::Kind::kBool;
              write.flag = book_cell.flag;
              break;
            case BookCell::Kind::kError:
              write.kind = CellWrite::Kind::kError;
              write.text = book_cell.text;
              break;
            case BookCell::Kind::kText: {
              if (book_cell.text.empty()) continue;
              write.kind = CellWrite::Kind::kText;
              auto [it, fresh] = string_index.try_emplace(book_cell.text, strings.size());
              if (fresh) strings.push_back(book_cell.text);
              shared = it->second;
              break;
            }
          }
          append_cell_xml(body, "", r, c, write, nullptr, shared);
        }
        if (!body.empty())
          sheet += "<row r=\"" + std::to_string(r + 1) + "\">" + body + "</row>";
      }
    }
    sheet += "</sheetData></worksheet>";
    parts.emplace_back("xl/worksheets/sheet" + n + ".xml", std::move(sheet));
  }
  const std::string styles_id = "rId" + std::to_string(names.size() + 1);
  rels += relationship_xml(styles_id, sibling_type({}, "styles"), "styles.xml");
  if (!strings.empty()) {
    rels += relationship_xml("rId" + std::to_string(names.size() + 2),
                             sibling_type({}, "sharedStrings"), "sharedStrings.xml");
    types += override_xml("xl/sharedStrings.xml",
                          "application/vnd.openxmlformats-officedocument.spreadsheetml."
                          "sharedStrings+xml");
    std::string sst = std::string(kDeclaration) + "<sst xmlns=\"" + kMainNs + "\" count=\"" +
                      std::to_string(strings.size()) + "\" uniqueCount=\"" +
                      std::to_string(strings.size()) + "\">";
    for (const std::string& text : strings) {
      // The same form as an inline text's, its element names changed.
      std::string cell;
      CellWrite write;
      write.kind = CellWrite::Kind::kText;
      write.text = text;
      append_cell_xml(cell, "", 0, 0, write, nullptr);
      auto from = cell.find("<t");
      auto to = cell.rfind("</is>");
      sst += "<si>" + cell.substr(from, to - from) + "</si>";
    }
    parts.emplace_back("xl/sharedStrings.xml", sst + "</sst>");
  }
  book += "</sheets></workbook>";
  rels += "</Relationships>";
  types += "</Types>";
  platform::ZipWriter writer;
  writer.add_file(kContentTypes, types);
  writer.add_file("_rels/.rels",
                  std::string(kDeclaration) +
                      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                      "relationships\">" +
                      relationship_xml("rId1",
                                       "http://schemas.openxmlformats.org/officeDocument/2006/"
                                       "relationships/officeDocument",
                                       "xl/workbook.xml") +
                      "</Relationships>");
  writer.add_file("xl/workbook.xml", book);
  writer.add_file(kWorkbookRels, rels);
  writer.add_file("xl/styles.xml", styles_part());
  for (const auto& [name, bytes] : parts) writer.add_file(name, bytes);
  return writer.finish();
}

std::string edit_xlsx_package(ZipReader& zip, const SheetEdit& edit, const EditTexts& texts) {
  std::map<std::string, std::string> replaced;  // entry name -> new bytes
  std::vector<std::pair<std::string, std::string>> added;
  std::set<std::string> dropped;
  std::string sheet_part, sheet_xml;
  std::set<std::string> names;
  std::vector<PackageRelationship> rels;
  std::string types;
  auto content_types = [&]() -> std::string& {
    if (types.empty()) types = read_part(zip, kContentTypes);
    return types;
  };
  // The workbook part where the package relationships put it, part names in any letter case.
  std::optional<PartNames> parts;
  std::string book_part = "xl/workbook.xml", rels_part, folder;
  try {
    for (const platform::ArchiveEntry& entry : zip.list()) names.insert(entry.name);
    parts.emplace(zip);
    if (std::string main = office_document_part(zip, *parts, {"xl/workbook.xml"}); !main.empty())
      book_part = std::move(main);
    folder = part_folder(book_part);
    rels_part = parts->actual(relationships_part(book_part));
    const std::string workbook = read_part(zip, book_part);
    BookParts book = read_book(workbook);
    rels = package_relationships(zip, *parts, rels_part);
    // The sheet: named, or first; a new one at the end.
    const SheetEntry* chosen = nullptr;
    if (edit.sheet.empty() && !book.sheets.empty()) chosen = &book.sheets.front();
    for (const SheetEntry& entry : book.sheets)
      if (!chosen && entry.name == edit.sheet) chosen = &entry;
    if (chosen) {
      for (const PackageRelationship& rel : rels)
        if (rel.id == chosen->id) sheet_part = rel.target;
      if (sheet_part.empty()) throw util::Error("the sheet " + chosen->name + " has no part");
      sheet_xml = read_part(zip, sheet_part);
    } else {
      if (!edit.add_sheet) throw util::Error("工作表 " + edit.sheet + " 不存在");
      std::vector<std::string> taken;
      std::uint64_t largest = 0;
      for (const SheetEntry& entry : book.sheets) {
        taken.push_back(entry.name);
        largest = std::max(largest, util::parse_decimal_digits(entry.sheet_id, UINT32_MAX).value_or(0));
      }
      const std::string name = edit.sheet.empty() ? "Sheet1" : edit.sheet;
      if (std::string refusal = name_refusal(name, taken); !refusal.empty())
        throw util::Error(texts.bad_name + refusal);
      sheet_part = free_part(*parts, folder + "worksheets/sheet");
      const std::string id = next_free_id(rels);
      replaced[book_part] =
          platform::xml_add_child(workbook, "sheets", 1, [&](const std::string& p) {
            return "<" + p + "sheet xmlns:r=\"" + std::string(kRelNs) + "\" name=\"" +
                   platform::xml_escape_attribute(name) + "\" sheetId=\"" +
                   std::to_string(largest + 1) + "\" r:id=\"" + id + "\"/>";
          });
      std::string rels_xml;
      if (!zip.read(rels_part, rels_xml))
        rels_xml = std::string(kDeclaration) +
                   "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                   "relationships\"/>";
      replaced[rels_part] =
          platform::xml_add_child(rels_xml, "Relationships", 0, [&](const std::string& p) {
            return relationship_xml(id, sibling_type(rels, "worksheet"),
                                    relative_to(folder, sheet_part), p);
          });
      rels.push_back({id, sibling_type(rels, "worksheet"), sheet_part});
      content_types() =
          platform::xml_add_child(content_types(), "Types", 0, [&](const std::string& p) {
            return override_xml(sheet_part, kWorksheetContent, p);
          });
      sheet_xml = std::string(kDeclaration) + "<worksheet xmlns=\"" +
                  (book.main_ns.empty() ? std::string(kMainNs) : book.main_ns) +
                  "\" xmlns:r=\"" + kRelNs + "\"><sheetData/></worksheet>";
    }
  } catch (const util::Error& e) {
    std::string text = e.what();
    if (text.starts_with("工作表 ") || text.starts_with(texts.bad_name)) throw;
    throw util::Error(texts.open + text);
  }

  // What the sheet holds where the edit writes.
  SheetChanges changes;
  changes.cells = edit.cells;
  changes.merge = edit.merge;
  changes.column_widths = edit.column_widths;
  changes.row_heights = edit.row_heights;
  std::set<Position> targets;
  for (const auto& [row, cells] : edit.cells)
    for (const auto& [column, cell] : cells) targets.insert({row, column});
  SheetScan scan;
  try {
    scan = scan_sheet(platform::xml_pull_from(sheet_xml), targets);
    if (edit.append) {
      const std::uint64_t row = scan.last_value_row ? *scan.last_value_row + 1 : 0;
      if (row >= kSheetRows) throw util::Error(texts.cell + "工作表已满");
      std::set<Position> appended;
      for (std::size_t c = 0; c < edit.appended.size(); ++c) {
        if (c >= kSheetColumns) throw util::Error(texts.cell + "列数超出工作表的范围");
        changes.cells[row][c] = edit.appended[c];
        appended.insert({row, c});
      }
      SheetScan more = scan_sheet(platform::xml_pull_from(sheet_xml), appended);
      scan.styles.merge(more.styles);
      scan.formulas.merge(more.formulas);
      scan.shared_firsts.merge(more.shared_firsts);
    }
  } catch (const util::Error& e) {
    std::string text = e.what();
    if (text.starts_with(texts.cell)) throw;
    throw util::Error(texts.open + sheet_part + ": " + text);
  }
  for (const auto& [row, cells] : changes.cells)
    for (const auto& [column, cell] : cells)
      if (row >= kSheetRows || column >= kSheetColumns)
        throw util::Error(texts.cell + "单元格超出工作表的范围");

  // A shared group whose first cell is overwritten ends there; a formula given up for a value
  // leaves the calculation chain naming a cell without one.
  bool formula_removed = false;
  for (const auto& [row, cells] : changes.cells)
    for (const auto& [column, cell] : cells)
      if (scan.formulas.count({row, column}) && cell.kind != CellWrite::Kind::kFormula)
        formula_removed = true;
  for (const auto& [index, first] : scan.shared_firsts) changes.ended_groups[index] = first;

  // Fills: the styles part, made when the package has none.
  std::map<Position, std::uint32_t> fills;
  for (const auto& [row, cells] : changes.cells)
    for (const auto& [column, cell] : cells)
      if (cell.fill) fills[{row, column}] = *cell.fill;
  try {
    if (!fills.empty()) {
      std::string styles_name;
      for (const PackageRelationship& rel : rels)
        if (rel.type.ends_with("/styles")) styles_name = rel.target;
      std::string styles;
      if (styles_name.empty() || !zip.read(styles_name, styles)) {
        styles = styles_part();
        if (styles_name.empty()) {
          styles_name = free_part(*parts, folder + "styles", true);
          const std::string id = next_free_id(rels);
          std::string rels_xml;
          if (auto it = replaced.find(rels_part); it != replaced.end())
            rels_xml = it->second;
          else if (!zip.read(rels_part, rels_xml))
            throw util::Error(rels_part + " is missing");
          replaced[rels_part] =
              platform::xml_add_child(rels_xml, "Relationships", 0, [&](const std::string& p) {
                return relationship_xml(id, sibling_type(rels, "styles"),
                                        relative_to(folder, styles_name), p);
              });
        }
        if (content_types().find("PartName=\"/" + styles_name + "\"") == std::string::npos)
          content_types() =
              platform::xml_add_child(content_types(), "Types", 0, [&](const std::string& p) {
                return override_xml(styles_name, kStylesContent, p);
              });
        changes.styles = add_fills(styles, fills, scan.styles);
        added.emplace_back(styles_name, std::move(styles));
      } else {
        changes.styles = add_fills(styles, fills, scan.styles);
        replaced[styles_name] = std::move(styles);
      }
    }
    if (formula_removed) {
      for (const PackageRelationship& rel : rels)
        if (rel.type.ends_with("/calcChain") && names.count(rel.target)) {
          dropped.insert(rel.target);
          std::string rels_xml;
          if (auto it = replaced.find(rels_part); it != replaced.end())
            rels_xml = it->second;
          else
            rels_xml = read_part(zip, rels_part);
          const std::string id = rel.id;
          replaced[rels_part] = platform::xml_add_child(rels_xml, "Relationships", 0, {}, [&](XmlStream& x) {
            const std::string* rid = x.name() == "Relationship" ? x.attribute("Id") : nullptr;
            return rid && *rid == id;
          });
          const std::string part_name = "/" + rel.target;
          content_types() = platform::xml_add_child(content_types(), "Types", 0, {}, [&](XmlStream& x) {
            const std::string* part = x.name() == "Override" ? x.attribute("PartName") : nullptr;
            return part && *part == part_name;
          });
        }
    }
    std::string edited = edit_sheet_xml(platform::xml_pull_from(sheet_xml), changes);
    std::string().swap(sheet_xml);  // a large sheet is held once while the package is written
    if (names.count(sheet_part))
      replaced[sheet_part] = std::move(edited);
    else
      added.emplace_back(sheet_part, std::move(edited));
  } catch (const util::Error& e) {
    throw util::Error(texts.open + e.what());
  }
  if (!types.empty()) replaced[kContentTypes] = std::move(types);
  bool formula_written = false;
  for (const auto& [row, cells] : changes.cells)
    for (const auto& [column, cell] : cells)
      formula_written = formula_written || cell.kind == CellWrite::Kind::kFormula;
  if (formula_written) {
    try {
      auto it = replaced.find(book_part);
      replaced[book_part] =
          compute_on_load(it != replaced.end() ? it->second : read_part(zip, book_part));
    } catch (const util::Error& e) {
      throw util::Error(texts.open + e.what());
    }
  }

  // Every entry as it was, the changed ones with their new bytes, in the package's order; a
  // part the package lacked (a relationships part made for a new sheet) added after them.
  try {
    platform::ZipChanges package;
    package.replaced = std::move(replaced);
    package.dropped = std::move(dropped);
    package.added = std::move(added);
    return platform::rewrite_zip(zip, package);
  } catch (const util::Error& e) {
    throw util::Error(texts.save + e.what());
  }
}

}  // namespace halcyra::tables
