// The OpenDocument spreadsheets (.ods): content.xml streamed from the zip with XmlStream.
#include <charconv>
#include <cstdint>
#include <optional>

#include "features/tables/workbook_readers_common.hpp"
#include "util/text.hpp"

namespace halcyra::tables {

namespace {

using platform::XmlStream;
using platform::ZipReader;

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
    bool error = false;  // LibreOffice marks an error result beside the cell's stored type
    int paragraphs = 0;
    int annotation = 0;  // inside a cell's comment, which is no part of its text
    auto finish_cell = [&] {
      in_cell = false;
      if (!value_type.empty()) {
        Cell cell;
        CellKind kind = CellKind::kText;
        if (error) {
          cell = error_cell(util::trim_unicode(text));
          kind = CellKind::kShown;
        } else if (value_type == "float" || value_type == "percentage" || value_type == "currency") {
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
          text.clear();
          paragraphs = 0;
          annotation = 0;
          in_cell = true;
          if (xml->is_empty_element()) finish_cell();
        } else if (in_cell && name == "annotation") {
          if (!xml->is_empty_element()) ++annotation;
        } else if (annotation > 0) {
          // the comment's author, date and paragraphs
        } else if (in_cell && name == "p") {
          if (paragraphs++ > 0) text.push_back('\n');
        } else if (in_cell && name == "s") {
          const std::uint64_t spaces = repeat_of("c");
          spend(spaces, 1);
          text.append(spaces, ' ');
        } else if (in_cell && name == "tab") {
          text.push_back('\t');
        } else if (in_cell && name == "line-break") {
          text.push_back('\n');
        }
      } else if (node == XmlStream::Node::kText) {
        if (in_cell && annotation == 0) text.append(xml->text());
      } else if (node == XmlStream::Node::kEnd) {
        std::string_view name = xml->name();
        if (name == "annotation" && annotation > 0) {
          --annotation;
        } else if ((name == "table-cell" || name == "covered-table-cell") && in_cell) {
          finish_cell();
        } else if (name == "table-row") {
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
    }
    if (table_depth < 0)
      throw util::Error("the workbook has no sheet " + std::to_string(index + 1));
  }

 private:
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
