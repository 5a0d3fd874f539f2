#include "features/tables/workbook_readers.hpp"

#include <freexl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "features/tables/shared_strings.hpp"
#include "platform/archive.hpp"
#include "platform/xml_stream.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::tables {

namespace {

using platform::XmlStream;
using platform::ZipReader;

// A text cell: none when empty or only white space, else the text unchanged.
Cell text_cell(std::string text) {
  if (util::trim_unicode(text).empty()) return std::nullopt;
  return text;
}
Cell text_cell(std::string_view text) {
  if (util::trim_unicode(text).empty()) return std::nullopt;
  return std::string(text);
}

// A stored number as the cell's text; text that is no number stays as it is.
Cell number_cell(std::string_view stored) {
  std::string_view t = util::trim_unicode(stored);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size()) return text_cell(std::string(stored));
  return spreadsheet_number_text(value);
}

// A stored number with its kind: text that is no number stays text.
std::pair<Cell, CellKind> number_or_text(std::string_view stored) {
  Cell cell = number_cell(stored);
  std::string_view t = util::trim_unicode(stored);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  bool number = ec == std::errc() && end == t.data() + t.size();
  return {std::move(cell), number ? CellKind::kNumber : CellKind::kText};
}

// The sheet at this position of a list, or the reader's refusal.
template <typename List>
const auto& sheet_at(const List& sheets, std::size_t index) {
  if (index >= sheets.size()) throw util::Error("the workbook has no sheet " + std::to_string(index + 1));
  return sheets[index];
}

std::string error_cell(std::string_view code) {
  static const std::pair<std::string_view, std::string_view> names[] = {
      {"#DIV/0!", "Div0"}, {"#N/A", "NA"},   {"#NAME?", "Name"},   {"#NULL!", "Null"},
      {"#NUM!", "Num"},    {"#REF!", "Ref"}, {"#VALUE!", "Value"}, {"#DATA!", "GettingData"},
      {"#GETTING_DATA", "GettingData"}};
  for (const auto& [stored, name] : names)
    if (code == stored) return "ERROR:" + std::string(name);
  return "ERROR:" + std::string(code);
}

// The archive of a workbook: its file when one is named (read from the disk as entries are
// read, never held whole), else the bytes it owns, else the bytes it was handed.
ZipReader zip_of(const std::filesystem::path& file, const std::string& owned,
                 std::string_view bytes) {
  if (!file.empty()) return ZipReader::from_file(file);
  return ZipReader::from_memory(owned.empty() ? bytes : std::string_view(owned));
}

std::unique_ptr<XmlStream> xml_of(ZipReader::EntryStream& entry) {
  return std::make_unique<XmlStream>([&entry](char* b, std::size_t n) { return entry.read(b, n); });
}

// ---- xlsx / xlsm ---------------------------------------------------------------------

// A relationship target inside the package, relative to "xl/" unless it starts at the root.
std::string package_path(const std::string& target) {
  if (!target.empty() && target.front() == '/') return target.substr(1);
  std::string path = "xl/" + target;
  // "xl/../x" forms
  for (std::size_t at; (at = path.find("/../")) != std::string::npos;) {
    std::size_t start = path.rfind('/', at == 0 ? 0 : at - 1);
    path.erase(start == std::string::npos ? 0 : start + 1,
               at + 4 - (start == std::string::npos ? 0 : start + 1));
  }
  return path;
}

// The workbook's relationship targets by id, from its relationships part when there is one;
// the shared-strings part's path goes to shared_path.
std::unordered_map<std::string, std::string> workbook_relationships(ZipReader& zip,
                                                                    const char* rels_name,
                                                                    std::string& shared_path) {
  std::unordered_map<std::string, std::string> targets;
  if (auto rels = zip.open(rels_name)) {
    auto xml = xml_of(*rels);
    while (xml->next()) {
      if (xml->node() != XmlStream::Node::kElement || xml->name() != "Relationship") continue;
      const std::string* id = xml->attribute("Id");
      const std::string* target = xml->attribute("Target");
      const std::string* type = xml->attribute("Type");
      if (!id || !target) continue;
      targets[*id] = package_path(*target);
      if (type && type->size() >= 13 && type->compare(type->size() - 13, 13, "sharedStrings") == 0)
        shared_path = package_path(*target);
    }
  }
  return targets;
}

// Column and row (both from 0) of a reference such as "AB12"; false when it is none.
bool parse_reference(std::string_view ref, std::uint64_t& column, std::uint64_t& row) {
  std::size_t i = 0;
  std::uint64_t col = 0, r = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    col = col * 26 + static_cast<std::uint64_t>((ref[i] | 0x20) - 'a' + 1);
    if (col > (1u << 20)) return false;
    ++i;
  }
  if (i == 0 || i == ref.size()) return false;
  for (; i < ref.size(); ++i) {
    if (ref[i] < '0' || ref[i] > '9') return false;
    r = r * 10 + static_cast<std::uint64_t>(ref[i] - '0');
    if (r > (1ull << 32)) return false;
  }
  if (r == 0) return false;
  column = col - 1;
  row = r - 1;
  return true;
}

// The item number a shared-string cell stores; false when it is no number.
bool shared_index(const std::string& value, std::uint64_t& index) {
  auto t = util::trim_unicode(value);
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), index);
  return ec == std::errc() && end == t.data() + t.size();
}

// A sheet cell of the stored type and value to the sink; shared(item) gives a shared
// string's cell, none when the table has no such item.
template <typename Shared>
void deliver_cell(CellSink& sink, std::uint64_t row, std::uint64_t column, const std::string& type,
                  const std::string& value, Shared&& shared) {
  Cell cell;
  CellKind kind = CellKind::kText;
  if (type == "s") {
    std::uint64_t item = 0;
    std::optional<Cell> text;
    if (shared_index(value, item)) text = shared(item);
    if (!text) throw util::Error("shared string " + value + " does not exist");
    cell = std::move(*text);
  } else if (type == "str" || type == "inlineStr") {
    cell = text_cell(value);
  } else if (type == "b") {
    cell = std::string(util::trim_unicode(value) == "1" ? "true" : "false");
    kind = CellKind::kBool;
  } else if (type == "e") {
    cell = error_cell(util::trim_unicode(value));
    kind = CellKind::kShown;
  } else if (type == "d") {
    cell = text_cell(value);
    kind = CellKind::kShown;
  } else {
    std::tie(cell, kind) = number_or_text(value);
  }
  sink.cell(row, column, std::move(cell), kind);
}

class XlsxWorkbook : public Workbook {
 public:
  XlsxWorkbook(std::string owned, std::string_view bytes, const std::filesystem::path& file = {})
      : owned_(std::move(owned)), zip_(zip_of(file, owned_, bytes)) {
    load();
  }

  bool has_sheets() override { return !sheets_.empty(); }

  std::vector<std::string> sheet_names() override { return names_; }

  void read_sheet(std::size_t index, CellSink& sink) override {
    const std::string& part = sheet_at(sheets_, index);
    if (shared_loaded_ || !sink.keeps_every_cell()) {
      load_shared_strings();
      walk_cells(part, [&](std::uint64_t row, std::uint64_t column, const std::string& type,
                           const std::string& value) {
        deliver_cell(sink, row, column, type, value,
                     [&](std::uint64_t item) { return loaded_shared(item); });
      });
      return;
    }
    // The sink keeps the whole sheet, so the shared strings are read only as far as the sheet
    // needs them and each is let go after its first use: sheets written the usual way use
    // their items in the order they were added, often once each, and then only a few blocks
    // of them are held at a time instead of the whole table beside the sheet's cells. The
    // first item asked for again loads the whole table after all, for the rest of the sheet.
    auto entry = zip_.open(shared_path_);
    std::optional<SharedStringReader> reader;
    if (entry) reader.emplace(*entry);
    SharedStrings once;
    std::string text;
    walk_cells(part, [&](std::uint64_t row, std::uint64_t column, const std::string& type,
                         const std::string& value) {
      deliver_cell(sink, row, column, type, value, [&](std::uint64_t item) -> std::optional<Cell> {
        if (shared_loaded_) return loaded_shared(item);
        while (reader && once.size() <= item) {
          if (!reader->next(text)) {
            reader.reset();
            break;
          }
          once.add(text);
        }
        if (item >= once.size()) return std::nullopt;
        if (once.dropped(item)) {
          reader.reset();
          entry.reset();
          once = SharedStrings();
          load_shared_strings();
          return loaded_shared(item);
        }
        Cell cell = text_cell(once[item]);
        once.drop(item);
        return cell;
      });
    });
    // The items the sheet did not reach still count for the table's bounds.
    while (!shared_loaded_ && reader && reader->next(text)) once.add(text, false);
  }

 private:
  // A shared string's cell from the whole table; none when it has no such item.
  std::optional<Cell> loaded_shared(std::uint64_t item) const {
    if (item >= shared_.size()) return std::nullopt;
    return text_cell(shared_[item]);
  }

  void load() {
    if (!zip_.contains("xl/workbook.xml"))
      throw util::Error("Zip error: xl/workbook.xml is missing");
    std::unordered_map<std::string, std::string> targets =
        workbook_relationships(zip_, "xl/_rels/workbook.xml.rels", shared_path_);
    auto workbook = zip_.open("xl/workbook.xml");
    auto xml = xml_of(*workbook);
    int index = 0;
    while (xml->next()) {
      if (xml->node() != XmlStream::Node::kElement || xml->name() != "sheet") continue;
      ++index;
      const std::string* sheet_name = xml->attribute("name");
      names_.push_back(sheet_name ? *sheet_name : "Sheet" + std::to_string(index));
      const std::string* id = xml->attribute("id");
      auto it = id ? targets.find(*id) : targets.end();
      sheets_.push_back(it != targets.end()
                            ? it->second
                            : "xl/worksheets/sheet" + std::to_string(index) + ".xml");
    }
  }

  void load_shared_strings() {
    if (shared_loaded_) return;
    shared_loaded_ = true;
    auto entry = zip_.open(shared_path_);
    if (!entry) return;
    SharedStringReader reader(*entry);
    std::string text;
    while (reader.next(text)) {
      shared_.add(text);
    }
  }

  // Hands each cell of the sheet part to on_cell(row, column, type, value): row and column
  // from 0, the stored type ("n" when none is given) and the text of its value, inline texts
  // without their phonetic runs. Cells without a value are skipped.
  template <typename OnCell>
  void walk_cells(const std::string& part, OnCell&& on_cell) {
    auto entry = zip_.open(part);
    if (!entry) throw util::Error("the sheet " + part + " is missing");
    auto xml = xml_of(*entry);
    std::uint64_t row = 0, next_column = 0;
    bool started_row = false;
    // The cell being read.
    std::uint64_t column = 0, cell_row = 0;
    std::string type, value;
    bool in_cell = false, has_value = false, in_v = false, in_is = false, in_t = false;
    int phonetic = 0;
    auto finish_cell = [&] {
      in_cell = false;
      if (has_value) on_cell(cell_row, column, type, value);
    };
    while (xml->next()) {
      switch (xml->node()) {
        case XmlStream::Node::kElement: {
          std::string_view name = xml->name();
          if (name == "row") {
            const std::string* r = xml->attribute("r");
            std::uint64_t number = 0;
            if (r && std::from_chars(r->data(), r->data() + r->size(), number).ec == std::errc() &&
                number > 0)
              row = number - 1;
            else if (started_row)
              ++row;
            started_row = true;
            next_column = 0;
          } else if (name == "c") {
            const std::string* r = xml->attribute("r");
            std::uint64_t c = 0, rr = 0;
            if (r && parse_reference(*r, c, rr)) {
              column = c;
              cell_row = rr;
            } else {
              column = next_column;
              cell_row = row;
            }
            next_column = column + 1;
            const std::string* t = xml->attribute("t");
            type = t ? *t : "n";
            value.clear();
            in_cell = true;
            has_value = false;
            if (xml->is_empty_element()) finish_cell();
          } else if (in_cell && name == "v") {
            in_v = !xml->is_empty_element();
            has_value = true;
          } else if (in_cell && name == "is") {
            in_is = !xml->is_empty_element();
            has_value = true;
          } else if (in_is && name == "rPh") {
            if (!xml->is_empty_element()) ++phonetic;
          } else if (in_is && name == "t") {
            in_t = !xml->is_empty_element() && phonetic == 0;
          }
          break;
        }
        case XmlStream::Node::kText:
          if (in_v || in_t) value.append(xml->text());
          break;
        case XmlStream::Node::kEnd: {
          std::string_view name = xml->name();
          if (name == "v") in_v = false;
          else if (name == "t") in_t = false;
          else if (name == "rPh" && phonetic > 0) --phonetic;
          else if (name == "is") in_is = false;
          else if (name == "c" && in_cell) finish_cell();
          break;
        }
        default:
          break;
      }
    }
  }

  std::string owned_;
  ZipReader zip_;
  std::vector<std::string> sheets_;  // package paths in workbook order
  std::vector<std::string> names_;
  std::string shared_path_ = "xl/sharedStrings.xml";
  SharedStrings shared_;
  bool shared_loaded_ = false;

 public:
  void read_formulas(std::size_t index,
                     const std::function<void(std::uint64_t, std::uint64_t, std::string)>& each) override {
    const std::string& part = sheet_at(sheets_, index);
    auto entry = zip_.open(part);
    if (!entry) throw util::Error("the sheet " + part + " is missing");
    auto xml = xml_of(*entry);
    std::uint64_t column = 0, row = 0;
    bool addressed = false, in_f = false;
    std::string text;
    while (xml->next()) {
      switch (xml->node()) {
        case XmlStream::Node::kElement:
          if (xml->name() == "c") {
            const std::string* r = xml->attribute("r");
            addressed = r && parse_reference(*r, column, row);
          } else if (xml->name() == "f" && addressed) {
            text.clear();
            in_f = !xml->is_empty_element();
          }
          break;
        case XmlStream::Node::kText:
          if (in_f) text.append(xml->text());
          break;
        case XmlStream::Node::kEnd:
          if (xml->name() == "f" && in_f) {
            in_f = false;
            if (!text.empty()) each(row, column, std::move(text));
            text.clear();
          }
          break;
        default:
          break;
      }
    }
  }

  SheetLayout read_layout(std::size_t index) override {
    const std::string& part = sheet_at(sheets_, index);
    auto entry = zip_.open(part);
    if (!entry) throw util::Error("the sheet " + part + " is missing");
    auto xml = xml_of(*entry);
    SheetLayout layout;
    auto number = [&](const char* name) -> std::optional<double> {
      const std::string* v = xml->attribute(name);
      if (!v) return std::nullopt;
      double d = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), d);
      if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
      return d;
    };
    std::uint64_t next_row = 0;
    while (xml->next()) {
      if (xml->node() != XmlStream::Node::kElement) continue;
      std::string_view name = xml->name();
      if (name == "col") {
        auto min = number("min"), max = number("max"), width = number("width");
        const std::string* custom = xml->attribute("customWidth");
        if (!min || !max || !width || !custom || (*custom != "1" && *custom != "true")) continue;
        // A stored width holds the default font's padding (5 pixels on 7 per character).
        double pixels = std::round(*width * 7);
        double chars = pixels >= 12 ? (pixels - 5) / 7 : pixels / 12;
        chars = std::round(chars * 100) / 100;
        for (double c = *min; c <= *max && c <= 16384; ++c)
          layout.column_widths[static_cast<std::uint32_t>(c - 1)] = chars;
      } else if (name == "row") {
        auto r = number("r");
        std::uint64_t at = r && *r >= 1 ? static_cast<std::uint64_t>(*r) - 1 : next_row;
        next_row = at + 1;
        auto height = number("ht");
        const std::string* custom = xml->attribute("customHeight");
        if (height && custom && (*custom == "1" || *custom == "true") && at < (1u << 20))
          layout.row_heights[static_cast<std::uint32_t>(at)] = *height;
      } else if (name == "mergeCell") {
        const std::string* ref = xml->attribute("ref");
        if (!ref) continue;
        auto colon = ref->find(':');
        if (colon == std::string::npos) continue;
        std::uint64_t c1, r1, c2, r2;
        if (!parse_reference(std::string_view(*ref).substr(0, colon), c1, r1) ||
            !parse_reference(std::string_view(*ref).substr(colon + 1), c2, r2))
          continue;
        if (r2 >= (1u << 20) || c2 >= 16384) continue;
        layout.merges.push_back({static_cast<std::uint32_t>(std::min(r1, r2)),
                                 static_cast<std::uint32_t>(std::min(c1, c2)),
                                 static_cast<std::uint32_t>(std::max(r1, r2)),
                                 static_cast<std::uint32_t>(std::max(c1, c2))});
      }
    }
    return layout;
  }
};

// ---- ods -----------------------------------------------------------------------------

class OdsWorkbook : public Workbook {
 public:
  OdsWorkbook(std::string owned, std::string_view bytes, const std::filesystem::path& file = {})
      : owned_(std::move(owned)), zip_(zip_of(file, owned_, bytes)) {
    if (!zip_.contains("content.xml")) throw util::Error("Zip error: content.xml is missing");
  }

  bool has_sheets() override {
    if (!checked_) {
      checked_ = true;
      auto entry = zip_.open("content.xml");
      auto xml = xml_of(*entry);
      while (xml->next())
        if (xml->node() == XmlStream::Node::kElement && xml->name() == "table") {
          has_sheet_ = true;
          break;
        }
    }
    return has_sheet_;
  }

  std::vector<std::string> sheet_names() override {
    std::vector<std::string> names;
    auto entry = zip_.open("content.xml");
    auto xml = xml_of(*entry);
    while (xml->next())
      if (xml->node() == XmlStream::Node::kElement && xml->name() == "table") {
        const std::string* name = xml->attribute("name");
        names.push_back(name ? *name : "Sheet" + std::to_string(names.size() + 1));
      }
    return names;
  }

  void read_sheet(std::size_t index, CellSink& area) override {
    std::size_t tables_seen = 0;
    // At most this many cells are handed over: repeated rows and cells may claim billions.
    constexpr std::uint64_t kMaxCells = 50'000'000;
    std::uint64_t handed = 0;
    auto entry = zip_.open("content.xml");
    auto xml = xml_of(*entry);
    int table_depth = -1;
    std::uint64_t row = 0, column = 0, row_repeat = 1, cell_repeat = 1;
    struct Pending {
      std::uint64_t column, repeat;
      Cell cell;
      CellKind kind;
    };
    std::vector<Pending> cells;
    // The cell being read.
    bool in_cell = false;
    std::string value_type, value_attr, text;
    int paragraphs = 0;
    auto finish_cell = [&] {
      in_cell = false;
      if (!value_type.empty()) {
        Cell cell;
        CellKind kind = CellKind::kText;
        if (value_type == "float" || value_type == "percentage" || value_type == "currency") {
          std::tie(cell, kind) = number_or_text(value_attr);
        } else if (value_type == "string") {
          cell = text_cell(value_attr.empty() ? text : value_attr);
        } else if (value_type == "boolean") {
          cell = std::string(value_attr == "true" ? "true" : "false");
          kind = CellKind::kBool;
        } else {
          cell = value_attr.empty() ? text_cell(text) : Cell(value_attr);
          kind = CellKind::kShown;
        }
        cells.push_back({column, cell_repeat, std::move(cell), kind});
      }
      column += cell_repeat;
    };
    auto repeat_of = [&](const char* name) -> std::uint64_t {
      const std::string* r = xml->attribute(name);
      std::uint64_t n = 1;
      if (r) std::from_chars(r->data(), r->data() + r->size(), n);
      return n == 0 ? 1 : n;
    };
    while (xml->next()) {
      const auto node = xml->node();
      if (table_depth < 0) {
        if (node == XmlStream::Node::kElement && xml->name() == "table" && tables_seen++ == index) {
          table_depth = xml->depth();
          if (xml->is_empty_element()) return;
        }
        continue;
      }
      if (node == XmlStream::Node::kEnd && xml->name() == "table" && xml->depth() == table_depth)
        return;
      if (node == XmlStream::Node::kElement) {
        std::string_view name = xml->name();
        if (name == "table-row") {
          row_repeat = repeat_of("number-rows-repeated");
          column = 0;
          cells.clear();
          if (xml->is_empty_element()) row += row_repeat;
        } else if (name == "table-cell" || name == "covered-table-cell") {
          cell_repeat = repeat_of("number-columns-repeated");
          const std::string* type = xml->attribute("value-type");
          value_type = type ? *type : "";
          value_attr.clear();
          for (const char* key : {"value", "date-value", "time-value", "boolean-value", "string-value"})
            if (const std::string* v = xml->attribute(key)) {
              if (value_type == "string" ? std::string_view(key) == "string-value"
                                         : std::string_view(key) != "string-value")
                value_attr = *v;
            }
          text.clear();
          paragraphs = 0;
          in_cell = true;
          if (xml->is_empty_element()) finish_cell();
        } else if (in_cell && name == "p") {
          if (paragraphs++ > 0) text.push_back('\n');
        } else if (in_cell && name == "s") {
          text.append(repeat_of("c"), ' ');
        } else if (in_cell && name == "tab") {
          text.push_back('\t');
        } else if (in_cell && name == "line-break") {
          text.push_back('\n');
        }
      } else if (node == XmlStream::Node::kText) {
        if (in_cell) text.append(xml->text());
      } else if (node == XmlStream::Node::kEnd) {
        std::string_view name = xml->name();
        if ((name == "table-cell" || name == "covered-table-cell") && in_cell) {
          finish_cell();
        } else if (name == "table-row") {
          if (!cells.empty()) {
            for (std::uint64_t r = 0; r < row_repeat; ++r)
              for (const Pending& p : cells)
                for (std::uint64_t c = 0; c < p.repeat; ++c) {
                  if (++handed > kMaxCells) throw util::Error("the sheet holds too many cells");
                  area.cell(row + r, p.column + c, p.cell, p.kind);
                }
          }
          row += row_repeat;
        }
      }
    }
    if (table_depth < 0) throw util::Error("the workbook has no sheet " + std::to_string(index + 1));
  }

 private:
  std::string owned_;
  ZipReader zip_;
  bool checked_ = false;
  bool has_sheet_ = false;
};

// ---- xlsb ----------------------------------------------------------------------------
//
// The binary workbook: every part is a run of records (a type and a size, both written as
// 7-bit groups, then the payload). Read here: the sheets' order and parts (BrtBundleSh in
// xl/workbook.bin with the relationships of xl/_rels/workbook.bin.rels), the shared strings
// (BrtSSTItem) and the first sheet's rows and cells (BrtRowHdr; blank, RK, error, boolean,
// real, inline-string and shared-string cells and the cached values of formulas). Styles,
// formulas themselves and everything else are passed over.

// Pulls records from an archive entry with a buffer of its own.
class RecordReader {
 public:
  explicit RecordReader(ZipReader::EntryStream& entry) : entry_(entry) {}

  // The next record's type and payload; false at the end.
  bool next(std::uint32_t& type, std::string& payload) {
    int first = byte();
    if (first < 0) return false;
    type = static_cast<std::uint32_t>(first & 0x7F);
    if (first & 0x80) {
      int second = need();
      type |= static_cast<std::uint32_t>(second & 0x7F) << 7;
    }
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) {
      int b = need();
      size |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) break;
    }
    // No record of the parts read here comes near this; a claim beyond it is damage.
    if (size > (16u << 20)) throw util::Error("a record claims " + std::to_string(size) + " bytes");
    payload.resize(size);
    for (std::uint32_t i = 0; i < size; ++i) payload[i] = static_cast<char>(need());
    return true;
  }

 private:
  int byte() {
    if (at_ == filled_) {
      filled_ = entry_.read(buffer_, sizeof buffer_);
      at_ = 0;
      if (filled_ == 0) return -1;
    }
    return static_cast<unsigned char>(buffer_[at_++]);
  }
  int need() {
    int b = byte();
    if (b < 0) throw util::Error("a record is cut short");
    return b;
  }

  ZipReader::EntryStream& entry_;
  char buffer_[65536];
  std::size_t at_ = 0, filled_ = 0;
};

// Little-endian fields of a payload, refusing to read past its end.
class Fields {
 public:
  explicit Fields(std::string_view bytes, std::size_t at = 0) : bytes_(bytes), at_(at) {}
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(u8()) << (8 * i);
    return v;
  }
  std::uint8_t u8() {
    if (at_ >= bytes_.size()) throw util::Error("a record is shorter than its fields");
    return static_cast<std::uint8_t>(bytes_[at_++]);
  }
  double f64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(u8()) << (8 * i);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
  }
  // XLWideString: a count of UTF-16 units, then the units; a count of 0xFFFFFFFF is none.
  std::string wide_string() {
    std::uint32_t count = u32();
    if (count == 0xFFFFFFFF) return {};
    if (count > (bytes_.size() - at_) / 2) throw util::Error("a string runs past its record");
    std::string out;
    for (std::uint32_t i = 0; i < count; ++i) {
      char32_t unit = u8();
      unit |= static_cast<char32_t>(u8()) << 8;
      if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < count) {
        char32_t low = u8();
        low |= static_cast<char32_t>(u8()) << 8;
        ++i;
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
      util::append_utf8(out, unit);
    }
    return out;
  }

 private:
  std::string_view bytes_;
  std::size_t at_;
};

std::string binary_error_cell(std::uint8_t code) {
  switch (code) {
    case 0x00: return "ERROR:Null";
    case 0x07: return "ERROR:Div0";
    case 0x0F: return "ERROR:Value";
    case 0x17: return "ERROR:Ref";
    case 0x1D: return "ERROR:Name";
    case 0x24: return "ERROR:Num";
    case 0x2A: return "ERROR:NA";
    default: return "ERROR:GettingData";
  }
}

// An RK number: a 30-bit integer or the top 30 bits of a double, perhaps hundredths.
double rk_value(std::uint32_t rk) {
  double v;
  if (rk & 2) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, 8);
  }
  return (rk & 1) ? v / 100 : v;
}

class XlsbWorkbook : public Workbook {
 public:
  XlsbWorkbook(std::string owned, std::string_view bytes, const std::filesystem::path& file = {})
      : owned_(std::move(owned)), zip_(zip_of(file, owned_, bytes)) {
    if (!zip_.contains("xl/workbook.bin")) throw util::Error("Zip error: xl/workbook.bin is missing");
    std::unordered_map<std::string, std::string> targets =
        workbook_relationships(zip_, "xl/_rels/workbook.bin.rels", shared_path_);
    auto workbook = zip_.open("xl/workbook.bin");
    RecordReader records(*workbook);
    std::uint32_t type;
    std::string payload;
    while (records.next(type, payload)) {
      if (type != 156) continue;  // BrtBundleSh: state, tab id, relationship id, name
      Fields f(payload, 8);
      std::string id = f.wide_string();
      std::string name = f.wide_string();
      names_.push_back(name.empty() ? "Sheet" + std::to_string(names_.size() + 1) : name);
      auto it = targets.find(id);
      sheets_.push_back(it != targets.end()
                            ? it->second
                            : "xl/worksheets/sheet" + std::to_string(sheets_.size() + 1) + ".bin");
    }
  }

  bool has_sheets() override { return !sheets_.empty(); }

  std::vector<std::string> sheet_names() override { return names_; }

  void read_sheet(std::size_t index, CellSink& area) override {
    const std::string& part = sheet_at(sheets_, index);
    SharedStrings shared;
    if (auto entry = zip_.open(shared_path_)) {
      RecordReader records(*entry);
      std::uint32_t type;
      std::string payload;
      while (records.next(type, payload)) {
        if (type != 19) continue;  // BrtSSTItem: flags, then the text
        Fields f(payload, 1);
        shared.add(f.wide_string());
      }
    }
    auto entry = zip_.open(part);
    if (!entry) throw util::Error("the sheet " + part + " is missing");
    RecordReader records(*entry);
    std::uint32_t type;
    std::string payload;
    std::uint64_t row = 0;
    while (records.next(type, payload)) {
      if (type == 0) {  // BrtRowHdr
        row = Fields(payload).u32();
        continue;
      }
      if (type < 1 || type > 11) continue;
      Fields f(payload);
      const std::uint64_t column = f.u32();
      f.u32();  // style and flags
      Cell cell;
      CellKind kind = CellKind::kText;
      switch (type) {
        case 1:  // blank: no value
          continue;
        case 2:
          cell = spreadsheet_number_text(rk_value(f.u32()));
          kind = CellKind::kNumber;
          break;
        case 3:
        case 11:
          cell = binary_error_cell(f.u8());
          kind = CellKind::kShown;
          break;
        case 4:
        case 10:
          cell = std::string(f.u8() ? "true" : "false");
          kind = CellKind::kBool;
          break;
        case 5:
        case 9:
          cell = spreadsheet_number_text(f.f64());
          kind = CellKind::kNumber;
          break;
        case 6:
        case 8:
          cell = text_cell(f.wide_string());
          break;
        case 7: {
          std::uint32_t index = f.u32();
          if (index >= shared.size())
            throw util::Error("shared string " + std::to_string(index) + " does not exist");
          cell = text_cell(shared[index]);
          break;
        }
      }
      area.cell(row, column, std::move(cell), kind);
    }
  }

 private:
  std::string owned_;
  ZipReader zip_;
  std::vector<std::string> sheets_;
  std::vector<std::string> names_;
  std::string shared_path_ = "xl/sharedStrings.bin";
};

// ---- xls -----------------------------------------------------------------------------

std::string freexl_text(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND:
      return "the file cannot be opened";
    case FREEXL_INSUFFICIENT_MEMORY:
      return "out of memory";
    case FREEXL_INVALID_CFBF_HEADER:
    case FREEXL_CFBF_INVALID_SIGNATURE:
      return "invalid CFB header";
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
      return "no workbook stream";
    case FREEXL_CRAFTED_FILE:
      return "the file is damaged";
    default:
      return "freexl error " + std::to_string(code);
  }
}

// Days from 1970-01-01 of a civil date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The serial day number (1900 date system) of "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or
// "HH:MM:SS"; none when the text has another form.
std::optional<double> serial_of(std::string_view text) {
  // Whole numbers with exactly these marks between them, and nothing else.
  auto numbers = [](std::string_view t, std::string_view marks, std::int64_t* out) {
    for (std::size_t i = 0; i <= marks.size(); ++i) {
      const std::size_t end = i < marks.size() ? t.find(marks[i]) : t.size();
      if (end == std::string_view::npos) return false;
      auto value = util::parse_decimal_int64(t.substr(0, end));
      if (!value || *value < INT32_MIN || *value > INT32_MAX) return false;
      out[i] = *value;
      t.remove_prefix(std::min(end + 1, t.size()));
    }
    return true;
  };
  std::int64_t f[6] = {};  // year, month, day, hours, minutes, seconds
  double serial = 0;
  const bool dated = numbers(text, "-- ::", f) || numbers(text, "--", f);
  if (dated) {
    std::int64_t days =
        days_from_civil(f[0], static_cast<unsigned>(f[1]), static_cast<unsigned>(f[2])) -
        days_from_civil(1899, 12, 30);
    if (days < 61) days -= 1;  // before March 1900 the 1900 system lacks its phantom leap day
    serial = static_cast<double>(days);
  } else if (!numbers(text, "::", f + 3)) {
    return std::nullopt;
  }
  return serial + static_cast<double>(f[3] * 3600 + f[4] * 60 + f[5]) / 86400.0;
}

class XlsWorkbook : public Workbook {
 public:
  explicit XlsWorkbook(const std::string& path) {
    int rc = freexl_open(path.c_str(), &handle_);
    if (rc != FREEXL_OK) {
      if (handle_) freexl_close(handle_);
      handle_ = nullptr;
      throw util::Error("Xls error: " + freexl_text(rc));
    }
  }
  ~XlsWorkbook() override {
    if (handle_) freexl_close(handle_);
  }

  bool has_sheets() override {
    unsigned int count = 0;
    return freexl_get_info(handle_, FREEXL_BIFF_SHEET_COUNT, &count) == FREEXL_OK && count > 0;
  }

  std::vector<std::string> sheet_names() override {
    unsigned int count = 0;
    std::vector<std::string> names;
    if (freexl_get_info(handle_, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK) return names;
    for (unsigned int i = 0; i < count && i < 65535; ++i) {
      const char* name = nullptr;
      if (freexl_get_worksheet_name(handle_, static_cast<unsigned short>(i), &name) != FREEXL_OK ||
          !name)
        names.push_back("Sheet" + std::to_string(i + 1));
      else
        names.emplace_back(name);
    }
    return names;
  }

  void read_sheet(std::size_t index, CellSink& area) override {
    if (index >= 65535) throw util::Error("the workbook has no sheet " + std::to_string(index + 1));
    int rc = freexl_select_active_worksheet(handle_, static_cast<unsigned short>(index));
    unsigned int rows = 0;
    unsigned short columns = 0;
    if (rc == FREEXL_OK) rc = freexl_worksheet_dimensions(handle_, &rows, &columns);
    if (rc != FREEXL_OK) throw util::Error("Xls error: " + freexl_text(rc));
    for (unsigned int r = 0; r < rows; ++r) {
      for (unsigned short c = 0; c < columns; ++c) {
        FreeXL_CellValue v{};
        if (freexl_get_cell_value(handle_, r, c, &v) != FREEXL_OK) continue;
        Cell cell;
        CellKind kind = CellKind::kText;
        switch (v.type) {
          case FREEXL_CELL_NULL:
            continue;
          case FREEXL_CELL_INT:
            cell = std::to_string(v.value.int_value);
            kind = CellKind::kNumber;
            break;
          case FREEXL_CELL_DOUBLE:
            cell = spreadsheet_number_text(v.value.double_value);
            kind = CellKind::kNumber;
            break;
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME: {
            std::string text = v.value.text_value ? v.value.text_value : "";
            auto serial = serial_of(text);
            cell = serial ? spreadsheet_number_text(*serial) : text;
            kind = CellKind::kShown;
            break;
          }
          default:
            cell = text_cell(std::string_view(v.value.text_value ? v.value.text_value : ""));
        }
        area.cell(r, c, std::move(cell), kind);
      }
    }
  }

 private:
  const void* handle_ = nullptr;
};

}  // namespace

void Workbook::read_formulas(std::size_t,
                             const std::function<void(std::uint64_t, std::uint64_t, std::string)>&) {
  throw util::Error("formulas are read from .xlsx and .xlsm workbooks only");
}

SheetLayout Workbook::read_layout(std::size_t) { return {}; }

namespace {

constexpr std::string_view kCfbMagic("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);

std::unique_ptr<Workbook> open_zip_workbook(std::string owned, std::string_view bytes,
                                            const std::filesystem::path& file = {}) {
  ZipReader probe = zip_of(file, owned, bytes);
  if (probe.contains("xl/workbook.xml"))
    return std::make_unique<XlsxWorkbook>(std::move(owned), bytes, file);
  if (probe.contains("content.xml"))
    return std::make_unique<OdsWorkbook>(std::move(owned), bytes, file);
  if (probe.contains("xl/workbook.bin"))
    return std::make_unique<XlsbWorkbook>(std::move(owned), bytes, file);
  throw util::Error("Cannot detect file format");
}

// The zip-based kinds, with an archive that is none read as no workbook at all.
std::unique_ptr<Workbook> open_zip_workbook_or_refuse(std::string_view bytes,
                                                      const std::filesystem::path& file) {
  try {
    return open_zip_workbook({}, bytes, file);
  } catch (const util::Error& e) {
    if (std::string_view(e.what()).find("Zip") != std::string_view::npos)
      throw util::Error("Cannot detect file format");
    throw;
  }
}

}  // namespace

std::unique_ptr<Workbook> open_workbook_from_memory(std::string_view bytes,
                                                    const std::string& path) {
  if (bytes.substr(0, 8) == kCfbMagic) return std::make_unique<XlsWorkbook>(path);
  if (!platform::looks_like_zip(bytes)) throw util::Error("Cannot detect file format");
  return open_zip_workbook_or_refuse(bytes, {});
}

std::unique_ptr<Workbook> open_workbook_from_file(const std::string& path) {
  std::string head(8, '\0');
  {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw util::FileError(errno);
    head.resize(std::fread(head.data(), 1, head.size(), file));
    std::fclose(file);
  }
  if (head == kCfbMagic) return std::make_unique<XlsWorkbook>(path);
  if (!platform::looks_like_zip(head)) throw util::Error("Cannot detect file format");
  return open_zip_workbook_or_refuse({}, path);
}

std::unique_ptr<Workbook> open_workbook_by_extension(const std::string& path,
                                                     const std::string& extension) {
  if (extension == "xls") return std::make_unique<XlsWorkbook>(path);
  std::string bytes = util::read_file(path);
  if (extension == "ods") return std::make_unique<OdsWorkbook>(std::move(bytes), std::string_view());
  if (extension == "xlsb") return std::make_unique<XlsbWorkbook>(std::move(bytes), std::string_view());
  return std::make_unique<XlsxWorkbook>(std::move(bytes), std::string_view());
}

}  // namespace halcyra::tables
