// Tables held by what they contain, not by what their files claim: a sheet's grid bounded to
// Excel's 1,048,576 rows and 16,384 columns, the repeats of an .ods counted against one budget
// before they are expanded, CSV records and JSON tables bounded in columns, and every page
// bounded in cells. Each file here is a few hundred bytes claiming gigabytes; each is answered
// or refused with its count, under 500 MiB of peak.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "features/tables/csv.hpp"
#include "features/tables/json_tables.hpp"
#include "features/tables/spreadsheet.hpp"
#include "features/tables/table_data.hpp"
#include "platform/system/allocator.hpp"
#include "platform/system/archive.hpp"
#include "tests/support/resident_memory.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "tests/support/sanitizer.hpp"

namespace halcyra::tables {
namespace {

namespace fs = std::filesystem;

std::string sheet_xlsx(const std::string& rows) {
  platform::ZipWriter zip;
  zip.add_file("[Content_Types].xml", "<Types/>");
  zip.add_file("xl/workbook.xml", R"(<workbook><sheets><sheet name="A" sheetId="1"/></sheets></workbook>)");
  zip.add_file("xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>");
  return zip.finish();
}

std::string sheet_ods(const std::string& rows) {
  platform::ZipWriter zip;
  zip.add_file("mimetype", "application/vnd.oasis.opendocument.spreadsheet");
  zip.add_file("content.xml",
               R"(<office:document-content xmlns:office="o" xmlns:table="t" xmlns:text="x">)"
               R"(<office:body><office:spreadsheet><table:table table:name="A">)" +
                   rows + "</table:table></office:spreadsheet></office:body></office:document-content>");
  return zip.finish();
}

struct Outcome {
  std::string error;  // empty when answered
  TableData table;
  std::uint64_t peak_mib = 0;
};

// What the read adds to the resident peak, after what earlier reads freed is given back (else
// it would be reused unseen).
Outcome measured(const std::function<TableData()>& read) {
  platform::give_back_free_memory();
  Outcome o;
  o.peak_mib = testing::added_peak_mib([&] {
    try {
      o.table = read();
    } catch (const util::Error& e) {
      o.error = e.what();
    }
  });
  return o;
}

TEST(TableBounds, SheetsClaimingHugeGridsOrRepeatsCostWhatTheyHold) {
  testing::TempDir dir;
  const std::string text_cell = R"(<table:table-cell office:value-type="string"><text:p>)";
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // a part of the refusal; empty: answered
  } cases[] = {
      // A1 and a cell in column 1,048,576 of row 4,000,000,000: refused, not built to width.
      {"far.xlsx",
       sheet_xlsx(R"(<row r="1"><c r="A1"><v>1</v></c></row>)"
                  R"(<row r="4000000000"><c r="BGQCV4000000000"><v>2</v></c></row>)"),
       "lies outside the sheet's 1048576 rows and 16384 columns"},
      {"wide.xlsx", sheet_xlsx(R"(<row r="1"><c r="A1"><v>1</v></c><c r="XFE1"><v>2</v></c></row>)"),
       "row 1, column 16385 lies outside"},
      {"deep.xlsx", sheet_xlsx(R"(<row r="1048577"><c r="A1048577"><v>1</v></c></row>)"),
       "row 1048577, column 1 lies outside"},
      // The last column and row of the grid are there to be used.
      {"edge.xlsx",
       sheet_xlsx(R"(<row r="1"><c r="XFD1"><v>1</v></c></row><row r="1048576"><c r="XFD1048576"><v>2</v></c></row>)"),
       ""},
      // 400,000,000 spaces in one cell, then that cell four times over.
      {"spaces.ods",
       sheet_ods("<table:table-row>" + text_cell + R"(<text:s text:c="400000000"/></text:p></table:table-cell></table:table-row>)"),
       "repeated cells and spaces would make more than 256 MiB"},
      {"spaces4.ods",
       sheet_ods(R"(<table:table-row><table:table-cell table:number-columns-repeated="4" office:value-type="string"><text:p><text:s text:c="400000000"/></text:p></table:table-cell></table:table-row>)"),
       "repeated cells and spaces would make more than 256 MiB"},
      // 20,000,000 repeated cells that hold an empty text.
      {"cells.ods",
       sheet_ods(R"(<table:table-row><table:table-cell table:number-columns-repeated="20000000" office:value-type="string"><text:p/></table:table-cell></table:table-row>)"),
       "repeated cells and spaces would make more than 256 MiB"},
      // Repeats inside the budget, and trailing empty repeats as spreadsheet programs write
      // them, are read as before.
      {"fill.ods",
       sheet_ods(R"(<table:table-row table:number-rows-repeated="3"><table:table-cell table:number-columns-repeated="2" office:value-type="float" office:value="7"/>)"
                 R"(<table:table-cell table:number-columns-repeated="16382"/></table:table-row>)"
                 R"(<table:table-row table:number-rows-repeated="1048573"><table:table-cell table:number-columns-repeated="16384"/></table:table-row>)"),
       ""},
  };
  for (const Case& c : cases) {
    const fs::path path = dir.path() / c.name;
    util::write_file(path, c.bytes);
    const Outcome o = measured([&] { return table_data_from_file(path.string(), Pager(0, 200)); });
    std::printf("%s (%zu bytes): %s, %llu MiB peak\n", c.name, c.bytes.size(),
                o.error.empty() ? "answered" : o.error.c_str(),
                static_cast<unsigned long long>(o.peak_mib));
    EXPECT_LT(o.peak_mib, 500u) << c.name;
    if (*c.error) {
      EXPECT_NE(o.error.find(c.error), std::string::npos) << c.name << ": " << o.error;
      EXPECT_EQ(o.error.rfind("读取工作表失败: ", 0), 0u) << o.error;
      continue;
    }
    EXPECT_EQ(o.error, "") << c.name;
  }
  const TableData edge =
      table_data_from_file((dir.path() / "edge.xlsx").string(), Pager(1048573, 10));
  EXPECT_EQ(edge.headers.size(), 1u);
  EXPECT_EQ(*edge.total_rows, 1048575u);
  ASSERT_EQ(edge.rows.size(), 2u);
  EXPECT_EQ(edge.rows[1][0], Cell("2"));
  const TableData fill = table_data_from_file((dir.path() / "fill.ods").string(), Pager(0, 200));
  EXPECT_EQ(json::dump(write_table_data(fill)["rows"]), R"([["7","7"],["7","7"]])");
}

// Columns of text tables: a CSV record of 10,000,000 one-letter fields (20 MB) is refused at
// the field past the bound; JSON records of 100,000 keys are refused naming the count before
// a row is padded; pages that would pad past the cell budget are refused, smaller ones of the
// same table answered.
TEST(TableBounds, TextTablesAreBoundedInColumnsAndPagesInCells) {
  std::string wide;
  wide.reserve(20'000'000);
  for (int i = 0; i < 10'000'000; ++i) wide += i ? ",a" : "a";
  const std::string csv = wide + "\n" + wide + "\n";
  std::string keys = "[";
  for (int i = 0; i < 100'000; ++i) keys += (i ? ",{\"k" : "{\"k") + std::to_string(i) + "\":1}";
  keys += "]";
  // 20,000 columns and 300 records: 6,000,000 cells on a page of them all.
  std::string many = "[{";
  for (int i = 0; i < 20'000; ++i) many += (i ? ",\"c" : "\"c") + std::to_string(i) + "\":1";
  many += "}";
  for (int i = 1; i < 300; ++i) many += ",{}";
  many += "]";
  struct Case {
    const char* name;
    std::function<TableData()> read;
    const char* error;
  } cases[] = {
      {"10M-column CSV", [&] { return csv_bytes_to_table_data(csv, Pager(0, 200)); },
       "读取 CSV 表头失败: record 1 has more than 65536 fields"},
      {"100k JSON keys", [&] { return table_data_from_json(keys, Pager(0, 200)); },
       "表格有 100000 列，超过上限 65536 列"},
      {"6M-cell page", [&] { return table_data_from_json(many, Pager(0, 300)); },
       "表格这一页的单元格超过 4194304 个"},
      {"4M-cell page", [&] { return table_data_from_json(many, Pager(0, 200)); }, ""},
  };
  for (const Case& c : cases) {
    const Outcome o = measured(c.read);
    std::printf("%s: %s, %llu MiB peak\n", c.name, o.error.empty() ? "answered" : o.error.c_str(),
                static_cast<unsigned long long>(o.peak_mib));
    EXPECT_LT(o.peak_mib, 500u) << c.name;
    if (*c.error) {
      EXPECT_EQ(o.error.rfind(c.error, 0), 0u) << c.name << ": " << o.error;
      continue;
    }
    EXPECT_EQ(o.error, "") << c.name;
    EXPECT_EQ(o.table.rows.size(), 200u);
    EXPECT_EQ(o.table.rows[199].size(), 20'000u);
  }
}

// What each converter holds for a whole table as one page, over its input's size: a million
// cells of short texts (the worst a cell costs next to its input, 40 bytes held for a few
// written), as CSV, JSON records, a ready JSON table and an xlsx sheet, and rendered as CSV.
// Measured: about 13, 14, 18 (the JSON tree beside the rows), 3.5 and 14 times; a page holds
// at most kMaxPageCells cells whatever the input.
TEST(TableBounds, ConvertersHoldASmallMultipleOfTheirInput) {
  constexpr int kRows = 250'000;
  std::string csv = "a,b,c,d\n", records = "[", ready = R"({"headers":["a","b","c","d"],"rows":[)";
  std::string sheet = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>a</t></is></c></row>)";
  for (int r = 0; r < kRows; ++r) {
    const std::string n = std::to_string(r % 1000);
    csv += n + "," + n + "," + n + "," + n + "\n";
    records += std::string(r ? "," : "") + R"({"a":")" + n + R"(","b":")" + n + R"(","c":")" + n +
               R"(","d":")" + n + R"("})";
    ready += std::string(r ? "," : "") + "[\"" + n + "\",\"" + n + "\",\"" + n + "\",\"" + n + "\"]";
    const std::string row = std::to_string(r + 2);
    sheet += "<row r=\"" + row + "\">";
    for (const char* column : {"A", "B", "C", "D"})
      sheet += std::string("<c r=\"") + column + row + "\"><v>" + n + "</v></c>";
    sheet += "</row>";
  }
  records += "]";
  ready += "]}";
  testing::TempDir dir;
  util::write_file(dir.path() / "book.xlsx", sheet_xlsx(sheet));
  const Pager all(0, kRows);
  struct Case {
    const char* name;
    std::size_t input;
    std::function<TableData()> read;
    std::uint64_t most;  // times the input
  } cases[] = {
      {"CSV", csv.size(), [&] { return csv_bytes_to_table_data(csv, all); }, 16},
      {"JSON records", records.size(), [&] { return table_data_from_json(records, all); }, 18},
      {"JSON table", ready.size(), [&] { return table_data_from_json(ready, all); }, 24},
      {"xlsx (its sheet's XML)", sheet.size(),
       [&] { return table_data_from_file((dir.path() / "book.xlsx").string(), all); }, 6},
      {"CSV rendered from JSON records", records.size(),
       [&] {
         TableData table = table_data_from_json(records, all);
         (void)render_table_csv(table);
         return table;
       },
       18},
  };
  for (const Case& c : cases) {
    const Outcome o = measured(c.read);
    const double times = static_cast<double>(o.peak_mib << 20) / static_cast<double>(c.input);
    std::printf("%s of %zu bytes: %llu MiB peak, %.1f times its input\n", c.name, c.input,
                static_cast<unsigned long long>(o.peak_mib), times);
    EXPECT_EQ(o.error, "") << c.name;
    EXPECT_EQ(o.table.rows.size(), static_cast<std::size_t>(kRows)) << c.name;
    if (!halcyra::testing::running_under_sanitizer()) {  // its shadow memory and quarantine swamp a peak
      EXPECT_LT(times, static_cast<double>(c.most)) << c.name;
    }
  }
}

}  // namespace
}  // namespace halcyra::tables
