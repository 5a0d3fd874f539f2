// Fuzz target: table sources from outside, through this program's readers: the bytes as CSV
// (as written and trimmed), as JSON text, and as a zip-based workbook (xlsx, ods, xlsb)
// opened from memory and its first sheet read. Each reader may refuse the bytes with its
// error; nothing else may go wrong.
#include <cstdint>
#include <string>
#include <string_view>

#include "features/tables/csv.hpp"
#include "features/tables/json_tables.hpp"
#include "features/tables/workbook_readers.hpp"
#include "util/error.hpp"

namespace {

namespace tables = halcyra::tables;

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
  refused_or_read([&] { tables::csv_bytes_to_table_data(input, page, tables::CsvCells::kTrimmed); });
  refused_or_read([&] { (void)tables::render_table_csv(tables::table_data_from_json(input, page)); });
  if (input.substr(0, 2) == "PK") {
    refused_or_read([&] {
      auto workbook = tables::open_workbook_from_memory(input, "/nonexistent.xlsx");
      if (!workbook->has_sheets()) return;
      tables::AreaCollector area(page);
      workbook->read_first_sheet(area);
      (void)area.finish();
    });
  }
  return 0;
}
