// The OpenDocument spreadsheets (.ods): content.xml streamed from the zip with XmlStream.
#include <charconv>
#include <cstdint>
#include <optional>

#include "features/tables/workbook_readers_common.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::tables {

namespace {

using platform::XmlStream;
using platform::ZipReader;

// A cell's text as the format defines it: its paragraphs (text:p, text:h, those of a list
// too) joined by a line feed, each one's character data in order through its spans and links,
// text:s as its count of spaces, text:tab and text:line-break as a tab and a line feed. In
// character data a tab, carriage return or line feed is a space, and a space at a paragraph's
// start or end or after another such space is none, so the indentation a file's layout puts
// between elements is no text (text:s is how a writer keeps such spaces). What the cell
// anchors (frames, shapes, a sub-table) and comments and notes are no part of its text.
class OdfCellText {
 public:
  // A new cell.
  void start() {
    text_.clear();
    paragraphs_ = 0;
    in_paragraph_ = false;
    pending_space_ = false;
    at_start_ = false;
    skip_depth_ = -1;
    paragraph_depth_ = -1;
  }
  // Whether a text:s now stands for spaces of the text.
  bool takes_spaces() const { return in_paragraph_ && skip_depth_ < 0; }
  void spaces(std::uint64_t count) {
    flush();
    text_.append(count, ' ');
  }
  // Any other node inside the cell's element.
  void node(XmlStream& xml) {
    const XmlStream::Node kind = xml.node();
    if (skip_depth_ >= 0) {
      if (kind == XmlStream::Node::kEnd && xml.depth() == skip_depth_) skip_depth_ = -1;
      return;
    }
    if (kind == XmlStream::Node::kEnd) {
      if (in_paragraph_ && xml.depth() == paragraph_depth_) {
        in_paragraph_ = false;
        pending_space_ = false;  // a space at the paragraph's end is none
      }
      return;
    }
    if (kind == XmlStream::Node::kText) {
      if (in_paragraph_) characters(xml.text());
      return;
    }
    if (kind != XmlStream::Node::kElement) return;
    const std::string_view name = xml.name();
    auto skip = [&] {
      if (!xml.is_empty_element()) skip_depth_ = xml.depth();
    };
    if (name == "annotation" || name == "note" || name == "ruby-text") return skip();
    if (in_paragraph_) {
      if (name == "tab") {
        flush();
        text_.push_back('\t');
      } else if (name == "line-break") {
        flush();
        text_.push_back('\n');
      }
      return;  // a span, a link, a field: its character data is the paragraph's
    }
    if (name == "p" || name == "h") {
      if (paragraphs_++ > 0) text_.push_back('\n');
      pending_space_ = false;
      at_start_ = true;
      if (!xml.is_empty_element()) {
        in_paragraph_ = true;
        paragraph_depth_ = xml.depth();
      }
    } else if (name != "list" && name != "list-item" && name != "list-header" &&
               name != "soft-page-break") {
      skip();  // a frame, a shape, a sub-table or what else the cell anchors
    }
  }
  const std::string& text() const { return text_; }

 private:
  void characters(std::string_view data) {
    for (char c : data) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        if (!at_start_) pending_space_ = true;  // written once what follows is known
        continue;
      }
      flush();
      text_.push_back(c);
    }
  }
  // What comes now follows the paragraph's start: a space of character data before it is text.
  void flush() {
    if (pending_space_) text_.push_back(' ');
    pending_space_ = false;
    at_start_ = false;
  }

  std::string text_;
  int paragraphs_ = 0;
  bool in_paragraph_ = false, pending_space_ = false, at_start_ = false;
  int skip_depth_ = -1, paragraph_depth_ = -1;
};

class OdsWorkbook : public Workbook {
 public:
  OdsWorkbook(std::string owned, std::string_view bytes, const std::filesystem::path& file = {})
      : owned_(std::move(owned)), zip_(zip_of(file, owned_, bytes)) {
    if (!zip_.contains("content.xml")) throw util::Error("Zip error: content.xml is missing");
    if (content_encrypted())
      throw util::Error(
          "ODF error: the workbook is encrypted with a password, which this reader does not open");
  }

  bool has_sheets() override {
    if (!checked_) {
      checked_ = true;
      auto entry = open_listed_part(zip_, "content.xml");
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
    auto entry = open_listed_part(zip_, "content.xml");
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
    // What repeats make beyond what the file writes out: the spaces of text:s, and the copies
    // of a cell that number-columns-repeated and number-rows-repeated ask for, each at its
    // text's size and 32 bytes of bookkeeping. One budget for the sheet, counted before a
    // repeat is expanded, so a file of a few hundred bytes claiming billions costs nothing.
    constexpr std::uint64_t kMaxRepeatBytes = 256ull << 20;
    std::uint64_t repeated = 0;
    // Spends count × each bytes, or refuses.
    auto spend = [&](std::uint64_t count, std::uint64_t each) {
      if (each != 0 && count > (kMaxRepeatBytes - repeated) / each)
        throw util::Error("the sheet's repeated cells and spaces would make more than 256 MiB");
      repeated += count * each;
    };
    auto entry = open_listed_part(zip_, "content.xml");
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
    int cell_depth = 0;
    std::string value_type, value_attr;
    bool error = false;  // LibreOffice marks an error result beside the cell's stored type
    OdfCellText text;
    auto finish_cell = [&] {
      in_cell = false;
      if (!value_type.empty()) {
        Cell cell;
        CellKind kind = CellKind::kText;
        if (error) {
          cell = error_cell(util::trim_unicode(text.text()));
          kind = CellKind::kError;
        } else if (value_type == "float" || value_type == "percentage" || value_type == "currency") {
          std::tie(cell, kind) = number_or_text(value_attr);
        } else if (value_type == "string") {
          cell = text_cell(value_attr.empty() ? text.text() : value_attr, area.keeps_blank_text());
        } else if (value_type == "boolean") {
          // "true" or "false" as the format writes it, "1" or "0" as XML Schema allows; a
          // number, which some writers put there, is true when not 0 (as LibreOffice reads it).
          const std::string_view v = util::trim_unicode(value_attr);
          const auto number = util::parse_double(v);
          cell = std::string(v == "true" || (number && *number != 0) ? "true" : "false");
          kind = CellKind::kBool;
        } else {
          cell = value_attr.empty() ? text_cell(text.text()) : Cell(value_attr);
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
      if (in_cell) {
        if (node == XmlStream::Node::kEnd && xml->depth() == cell_depth) {
          finish_cell();
        } else if (node == XmlStream::Node::kElement && xml->name() == "s" &&
                   text.takes_spaces()) {
          const std::uint64_t spaces = repeat_of("c");
          spend(spaces, 1);
          text.spaces(spaces);
        } else {
          text.node(*xml);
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
          error = false;
          for (const auto& [key, value] : xml->attributes())
            if (key == "value-type" && value == "error") error = true;
          value_attr.clear();
          for (const char* key :
               {"value", "date-value", "time-value", "boolean-value", "string-value"})
            if (const std::string* v = xml->attribute(key)) {
              if (value_type == "string" ? std::string_view(key) == "string-value"
                                         : std::string_view(key) != "string-value")
                value_attr = *v;
            }
          text.start();
          in_cell = true;
          cell_depth = xml->depth();
          if (xml->is_empty_element()) finish_cell();
        }
      } else if (node == XmlStream::Node::kEnd && xml->name() == "table-row") {
        if (!cells.empty()) {
          for (const Pending& p : cells) {
            std::uint64_t copies = 0;
            if (__builtin_mul_overflow(row_repeat, p.repeat, &copies)) copies = UINT64_MAX;
            spend(copies - 1, (p.cell ? p.cell->size() : 0) + 32);
          }
          for (std::uint64_t r = 0; r < row_repeat; ++r)
            for (const Pending& p : cells)
              for (std::uint64_t c = 0; c < p.repeat; ++c)
                area.cell(row + r, p.column + c, p.cell, p.kind);
        }
        row += row_repeat;
      }
    }
    if (table_depth < 0)
      throw util::Error("the workbook has no sheet " + std::to_string(index + 1));
  }

 private:
  // Whether the manifest says content.xml is encrypted (an encryption-data in its entry).
  bool content_encrypted() {
    auto entry = zip_.open("META-INF/manifest.xml");
    if (!entry) return false;
    auto xml = xml_of(*entry);
    bool content = false;
    while (xml->next()) {
      if (xml->node() != XmlStream::Node::kElement) continue;
      if (xml->name() == "file-entry") {
        const std::string* path = xml->attribute("full-path");
        content = path && *path == "content.xml";
      } else if (content && xml->name() == "encryption-data") {
        return true;
      }
    }
    return false;
  }

  std::string owned_;
  ZipReader zip_;
  bool checked_ = false;
  bool has_sheet_ = false;
};

}  // namespace

std::unique_ptr<Workbook> open_ods_workbook(std::string owned, std::string_view bytes,
                                            const std::filesystem::path& file) {
  return std::make_unique<OdsWorkbook>(std::move(owned), bytes, file);
}

}  // namespace halcyra::tables
