// Fuzz target: table sources from outside, through this program's readers: the bytes as CSV
// (as written and trimmed), as JSON text, and as a workbook (xlsx, ods, xlsb, and xls in its
// compound file) opened from memory, its sheets listed and its first sheet read for a page,
// whole (the shared strings then read as the sheet needs them) and as a rewrite reads it (texts
// of white space kept), its next sheets' cells and formulas too. Each reader may refuse the
// bytes with its error; nothing else may go wrong.
#include <cstdint>
#include <string>
#include <string_view>

#include "features/tables/csv.hpp"
#include "features/tables/json_tables.hpp"
#include "features/tables/workbook_readers.hpp"
#include "util/error.hpp"

namespace {

namespace tables = halcyra::tables;

// Takes every cell, as a sheet read whole as one value does.
class WholeSheet : public tables::CellSink {
 public:
  void cell(std::uint64_t, std::uint64_t, tables::Cell text, tables::CellKind) override {
    if (text) bytes += text->size();
  }
  bool keeps_every_cell() const override { return true; }
  bool keeps_blank_text() const override { return blank; }
  std::size_t bytes = 0;
  bool blank = false;
};

template <class F>
void refused_or_read(F f) {
  try {
    f();
  } catch (const halcyra::util::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const tables::Pager page(1, 3);
  refused_or_read([&] { tables::csv_bytes_to_table_data(input, page); });
  refused_or_read([&] { (void)tables::render_table_csv(tables::table_data_from_json(input, page)); });
  if (input.substr(0, 2) == "PK" || input.substr(0, 4) == "\xD0\xCF\x11\xE0") {
    refused_or_read([&] {
      auto workbook = tables::open_workbook_from_memory(input, "/nonexistent.xlsx");
      if (!workbook->has_sheets()) return;
      tables::AreaCollector area(page);
      workbook->read_first_sheet(area);
      (void)area.finish();
    });
    refused_or_read([&] {
      auto workbook = tables::open_workbook_from_memory(input, "/nonexistent.xlsx");
      if (!workbook->has_sheets()) return;
      WholeSheet whole;
      workbook->read_sheet(0, whole);
    });
    refused_or_read([&] {
      auto workbook = tables::open_workbook_from_memory(input, "/nonexistent.xlsx");
      const std::size_t sheets = workbook->sheet_names().size();
      for (std::size_t i = 0; i < sheets && i < 3; ++i) {
        WholeSheet rewrite;
        rewrite.blank = true;
        refused_or_read([&] { workbook->read_sheet(i, rewrite); });
        refused_or_read([&] {
          workbook->read_formulas(i, [](std::uint64_t, std::uint64_t, std::string) {});
        });
      }
    });
  }
  return 0;
}
