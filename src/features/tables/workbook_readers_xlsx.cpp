// The Office Open XML workbooks (.xlsx, .xlsm): the package's parts streamed from the zip
// with XmlStream; shared strings, cells with their kinds and formulas.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <tuple>

#include "features/tables/formula_refs.hpp"
#include "features/tables/shared_strings.hpp"
#include "features/tables/workbook_readers_common.hpp"
#include "json/seeded_map.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::tables {

namespace {

using platform::XmlStream;
using platform::ZipReader;


// A sheet cell of the stored type and value to the sink; shared(item) gives a shared
// string's cell, none when the table has no such item.
template <typename Shared>
void deliver_cell(CellSink& sink, std::uint64_t row, std::uint64_t column, const std::string& type,
                  const std::string& value, Shared&& shared) {
  Cell cell;
  CellKind kind = CellKind::kText;
  if (type == "s") {
    // The item number the cell stores: digits, blanks around them allowed.
    std::optional<Cell> text;
    if (auto item = util::parse_decimal_digits(util::trim_unicode(value), UINT64_MAX))
      text = shared(*item);
    if (!text) throw util::Error("shared string " + value + " does not exist");
    cell = std::move(*text);
  } else if (type == "str" || type == "inlineStr") {
    cell = text_cell(decode_workbook_text(value), sink.keeps_blank_text());
  } else if (type == "b") {
    cell = std::string(util::trim_unicode(value) == "1" ? "true" : "false");
    kind = CellKind::kBool;
  } else if (type == "e") {
    cell = error_cell(util::trim_unicode(value));
    kind = CellKind::kError;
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
                     [&](std::uint64_t item) { return loaded_shared(item, sink); });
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
        if (shared_loaded_) return loaded_shared(item, sink);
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
          return loaded_shared(item, sink);
        }
        Cell cell = text_cell(once[item], sink.keeps_blank_text());
        once.drop(item);
        return cell;
      });
    });
    // The items the sheet did not reach still count for the table's bounds.
    while (!shared_loaded_ && reader && reader->next(text)) once.add(text, false);
  }

 private:
  // A shared string's cell from the whole table; none when it has no such item.
  std::optional<Cell> loaded_shared(std::uint64_t item, const CellSink& sink) const {
    if (item >= shared_.size()) return std::nullopt;
    return text_cell(shared_[item], sink.keeps_blank_text());
  }

  void load() {
    // The workbook part where the package relationships put it (the root, a folder of its
    // own), part names in any letter case.
    const PartNames parts(zip_);
    const std::string book = office_document_part(zip_, parts, {"xl/workbook.xml"});
    if (book.empty() || util::to_ascii_lower(book).ends_with(".bin"))
      throw util::Error("Zip error: xl/workbook.xml is missing");
    const std::string folder = part_folder(book);
    shared_path_ = parts.actual(folder + "sharedStrings.xml");
    json::SeededStringMap<std::string> targets =
        workbook_relationships(zip_, parts, book, shared_path_);
    auto workbook = open_listed_part(zip_, book);
    auto xml = xml_of(*workbook);
    int index = 0;
    bool root = true;
    while (xml->next()) {
      // A package whose main part is no workbook (a document, a presentation) is none.
      if (root && xml->node() == XmlStream::Node::kElement) {
        root = false;
        if (xml->name() != "workbook") throw util::Error("Cannot detect file format");
      }
      if (xml->node() != XmlStream::Node::kElement || xml->name() != "sheet") continue;
      ++index;
      const std::string* sheet_name = xml->attribute("name");
      names_.push_back(sheet_name ? *sheet_name : "Sheet" + std::to_string(index));
      const std::string* id = xml->attribute("id");
      auto it = id ? targets.find(*id) : targets.end();
      sheets_.push_back(it != targets.end()
                            ? it->second
                            : parts.actual(folder + "worksheets/sheet" + std::to_string(index) +
                                           ".xml"));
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
  // without their phonetic runs. An inline string's value is its own text (a <v> beside it is
  // left out). Cells without a value, or with an empty one (<v/>), are skipped.
  template <typename OnCell>
  void walk_cells(const std::string& part, OnCell&& on_cell) {
    auto entry = zip_.open(part);
    if (!entry) throw util::Error("the sheet " + part + " is missing");
    auto xml = xml_of(*entry);
    std::uint64_t row = 0, next_column = 0;
    bool started_row = false;
    // The cell being read.
    std::uint64_t column = 0, cell_row = 0;
    std::string type, value, inline_text;
    bool in_cell = false, has_v = false, has_inline = false, in_v = false, in_is = false,
         in_t = false;
    int phonetic = 0;
    auto finish_cell = [&] {
      in_cell = false;
      const bool text_type = type == "str" || type == "inlineStr";
      if (has_inline && (type == "inlineStr" || !has_v))
        on_cell(cell_row, column, type, inline_text);
      else if (has_v && (text_type || !util::trim_unicode(value).empty()))
        on_cell(cell_row, column, type, value);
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
            inline_text.clear();
            in_cell = true;
            has_v = has_inline = false;
            if (xml->is_empty_element()) finish_cell();
          } else if (in_cell && name == "v") {
            in_v = !xml->is_empty_element();
            has_v = true;
          } else if (in_cell && name == "is") {
            in_is = !xml->is_empty_element();
            has_inline = true;
          } else if (in_is && name == "rPh") {
            if (!xml->is_empty_element()) ++phonetic;
          } else if (in_is && name == "t") {
            in_t = !xml->is_empty_element() && phonetic == 0;
          }
          break;
        }
        case XmlStream::Node::kText:
          if (in_v) value.append(xml->text());
          else if (in_t) inline_text.append(xml->text());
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
  std::string shared_path_;
  SharedStrings shared_;
  bool shared_loaded_ = false;

 public:
  void read_formulas(
      std::size_t index,
      const std::function<void(std::uint64_t, std::uint64_t, std::string)>& each) override {
    const std::string& part = sheet_at(sheets_, index);
    auto entry = zip_.open(part);
    if (!entry) throw util::Error("the sheet " + part + " is missing");
    auto xml = xml_of(*entry);
    std::uint64_t column = 0, row = 0;
    bool addressed = false, in_f = false;
    std::string text, shared_index;
    // The formula of each shared group as written at its first cell; the group's other cells
    // hold only the group's index and read it moved to their own place.
    struct SharedFormula {
      std::uint64_t row, column;
      std::string text;
    };
    json::SeededStringMap<SharedFormula> shared;
    auto finish = [&] {
      if (!shared_index.empty()) {
        if (!text.empty()) {
          shared[shared_index] = {row, column, text};
        } else if (auto found = shared.find(shared_index); found != shared.end()) {
          const SharedFormula& first = found->second;
          text = shift_formula_references(
              first.text, static_cast<std::int64_t>(row) - static_cast<std::int64_t>(first.row),
              static_cast<std::int64_t>(column) - static_cast<std::int64_t>(first.column));
        }
      }
      if (!text.empty()) each(row, column, std::move(text));
      text.clear();
    };
    while (xml->next()) {
      switch (xml->node()) {
        case XmlStream::Node::kElement:
          if (xml->name() == "c") {
            const std::string* r = xml->attribute("r");
            addressed = r && parse_reference(*r, column, row);
          } else if (xml->name() == "f" && addressed) {
            text.clear();
            const std::string* t = xml->attribute("t");
            const std::string* si = xml->attribute("si");
            shared_index = t && *t == "shared" && si ? *si : std::string();
            in_f = !xml->is_empty_element();
            if (!in_f) finish();
          }
          break;
        case XmlStream::Node::kText:
          if (in_f) text.append(xml->text());
          break;
        case XmlStream::Node::kEnd:
          if (xml->name() == "f" && in_f) {
            in_f = false;
            finish();
          }
          break;
        default:
          break;
      }
    }
  }
};

}  // namespace

std::unique_ptr<Workbook> open_xlsx_workbook(std::string owned, std::string_view bytes,
                                             const std::filesystem::path& file) {
  return std::make_unique<XlsxWorkbook>(std::move(owned), bytes, file);
}

}  // namespace halcyra::tables
