// Workbooks written by other programs read as they hold their values: .xls (BIFF8 written by
// LibreOffice, BIFF5 made by fixtures/make_biff5.py), .ods with annotations, and the
// Office Open XML packages other writers lay out in their own ways.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "features/tables/spreadsheet.hpp"
#include "features/tables/workbook_readers.hpp"
#include "platform/system/archive.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::tables {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = HALCYRA_TABLE_FIXTURES;

// Every cell of a sheet as "A1 kind text", kind being t, n, b or s (shown).
class Cells : public CellSink {
 public:
  void cell(std::uint64_t row, std::uint64_t column, Cell text, CellKind kind) override {
    static const char* kinds = "tnbs";
    std::string name;
    for (std::uint64_t c = column + 1; c > 0; c = (c - 1) / 26)
      name.insert(name.begin(), static_cast<char>('A' + (c - 1) % 26));
    list.push_back(name + std::to_string(row + 1) + " " + kinds[static_cast<int>(kind)] + " " +
                   (text ? *text : "(none)"));
  }
  std::vector<std::string> list;
};

std::vector<std::string> cells_of(Workbook& book, std::size_t sheet) {
  Cells cells;
  book.read_sheet(sheet, cells);
  return cells.list;
}

template <class F>
std::string error_of(F f) {
  try {
    f();
  } catch (const util::Error& e) {
    return e.what();
  }
  return "";
}

using Strings = std::vector<std::string>;

// LibreOffice reads values.fods, and the .xls and .ods it made of it, as
// 10,abc,cell a.1 / 20,TRUE,-2.5 / 110,#DIV/0!,123456789 / 65,2021-01-01,255:10:10. Its .xls
// holds 0 as the text formula's result (LibreOffice computes it again when it opens the file).
TEST(OtherWritersWorkbooks, XlsCellsAsTheFileHoldsThem) {
  for (bool from_file : {true, false}) {
    SCOPED_TRACE(from_file);
    const std::string path = (kFixtures / "values-biff8.xls").string();
    const std::string bytes = util::read_file(path);
    auto book = from_file ? open_workbook_from_file(path) : open_workbook_from_memory(bytes, path);
    EXPECT_EQ(book->sheet_names(), (Strings{"Values", "Second"}));
    EXPECT_EQ(cells_of(*book, 0),
              (Strings{"A1 n 10", "B1 n 0", "C1 t cell a.1", "A2 n 20", "B2 b true",
                       "C2 n -2.5", "A3 n 110", "B3 s ERROR:Div0", "C3 n 123456789", "A4 n 65",
                       "B4 n 44197", "C4 n 10.632060185185185"}));
    EXPECT_EQ(cells_of(*book, 1), (Strings{"A1 t x"}));
  }
}

// The .ods LibreOffice made of values.fods: a cell's annotation is no part of its text; dates
// and durations keep their ISO 8601 texts.
TEST(OtherWritersWorkbooks, OdsCellWithoutItsAnnotation) {
  auto book = open_workbook_from_file((kFixtures / "values.ods").string());
  EXPECT_EQ(book->sheet_names(), (Strings{"Values", "Second"}));
  EXPECT_EQ(cells_of(*book, 0),
            (Strings{"A1 n 10", "B1 t abc", "C1 t cell a.1", "A2 n 20", "B2 b true", "C2 n -2.5",
                     "A3 n 110", "B3 s ERROR:Div0", "C3 n 123456789", "A4 n 65",
                     "B4 s 2021-01-01", "C4 s PT255H10M10S"}));
}

// The hand-made files of make_biff5.py; LibreOffice reads them as
// Größe,2.5 / 42,44197 / abc,1 / #DIV/0!  and  plain,ab中文 / 7,3.14 / ok,#N/A.
TEST(OtherWritersWorkbooks, Biff5AndBiff8StreamsOfAnyName) {
  struct Case {
    const char* file;
    Strings names, cells;
  };
  const Case cases[] = {
      {"values-biff5.xls",
       {"Erste", "Zwölf"},
       {"A1 t Größe", "B1 n 2.5", "A2 n 42", "B2 n 44197", "A3 t abc", "B3 b true",
        "A4 s ERROR:Div0"}},
      {"upper-biff8.xls",
       {"数据"},
       {"A1 t plain", "B1 t ab中文", "A2 n 7", "B2 n 3.14", "A3 t ok", "B3 s ERROR:NA"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto book = open_workbook_from_file((kFixtures / c.file).string());
    EXPECT_EQ(book->sheet_names(), c.names);
    EXPECT_EQ(cells_of(*book, 0), c.cells);
  }
  auto book = open_workbook_from_file((kFixtures / "values-biff5.xls").string());
  EXPECT_EQ(cells_of(*book, 1), (Strings{"A1 t zwei"}));
  EXPECT_EQ(error_of([&] { cells_of(*book, 2); }), "the workbook has no sheet 3");

  // A workbook stream without sheets lists none; the table reader calls it a failure.
  auto empty = open_workbook_from_file((kFixtures / "no-sheets.xls").string());
  EXPECT_FALSE(empty->has_sheets());
  EXPECT_EQ(error_of([&] {
              table_data_from_spreadsheet((kFixtures / "no-sheets.xls").string(), Pager(0, 10));
            }),
            "Excel 中没有工作表");
}

// Damaged compound files are refused with a reason, never read past their ends.
TEST(OtherWritersWorkbooks, DamagedXlsRefused) {
  const std::string good = util::read_file(kFixtures / "upper-biff8.xls");
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  std::string no_stream = good;
  for (std::size_t at = no_stream.find("W\0O\0R\0K"); at != std::string::npos;
       at = std::string::npos)
    no_stream[at] = 'X';
  std::string looping = good;
  looping[512 + 4 * 2] = 2;  // the stream's first sector points back at itself
  for (int i = 1; i < 4; ++i) looping[512 + 4 * 2 + i] = 0;
  const Case cases[] = {
      {"cut header", good.substr(0, 300), "Xls error: the file is damaged (the compound file header is cut short)"},
      {"no workbook stream", no_stream, "Xls error: no workbook stream"},
      {"looping chain", looping, "Xls error: the file is damaged (a sector chain loops)"},
      {"cut stream", good.substr(0, 1600), "Xls error: the file is damaged (a sector lies past the end of the file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { open_workbook_from_memory(c.bytes, ""); }), c.error);
  }
}

}  // namespace
}  // namespace halcyra::tables
