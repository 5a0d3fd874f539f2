// Workbooks written by other programs read as they hold their values: .xls (BIFF8 written by
// LibreOffice, BIFF5 made by fixtures/make_biff5.py), .ods with annotations, and the
// Office Open XML packages other writers lay out in their own ways.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "features/tables/spreadsheet.hpp"
#include "features/tables/workbook_readers.hpp"
#include "features/tables/xlsx_edit.hpp"
#include "platform/system/archive.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::tables {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = HALCYRA_TABLE_FIXTURES;

// Every cell of a sheet as "A1 kind text", kind being t, n, b, s (shown) or e (error).
class Cells : public CellSink {
 public:
  void cell(std::uint64_t row, std::uint64_t column, Cell text, CellKind kind) override {
    static const char* kinds = "tnbse";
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
                       "C2 n -2.5", "A3 n 110", "B3 e ERROR:Div0", "C3 n 123456789", "A4 n 65",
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
                     "A3 n 110", "B3 e ERROR:Div0", "C3 n 123456789", "A4 n 65",
                     "B4 s 2021-01-01", "C4 s PT255H10M10S"}));
}

// ISO 8601 dates, date-times and durations as serial numbers (what an .ods edit writes).
TEST(OtherWritersWorkbooks, IsoTextsAsSerialNumbers) {
  struct Case {
    const char* text;
    std::optional<double> serial;
  };
  const Case cases[] = {
      {"2021-01-01", 44197},
      {"2024-01-01T12:00:00", 45292.5},
      {"1900-01-01", 1},
      {"1900-03-01", 61},
      {"PT255H10M10S", 10.632060185185185},
      {"P1DT12H", 1.5},
      {"-PT6H", -0.25},
      {"PT0.5S", 0.5 / 86400},
      {"P1Y", std::nullopt},
      {"P", std::nullopt},
      {"2021-13-01", std::nullopt},
      {"2021-01-01x", std::nullopt},
      {"ERROR:Div0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto serial = iso_serial_number(c.text);
    ASSERT_EQ(serial.has_value(), c.serial.has_value());
    if (serial) {
      EXPECT_DOUBLE_EQ(*serial, *c.serial);
    }
  }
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
        "A4 e ERROR:Div0"}},
      {"upper-biff8.xls",
       {"数据"},
       {"A1 t plain", "B1 t ab中文", "A2 n 7", "B2 n 3.14", "A3 t ok", "B3 e ERROR:NA"}},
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
  // Any byte of the files changed: read, or refused with a reason, never anything else.
  for (const char* file : {"values-biff8.xls", "values-biff5.xls", "upper-biff8.xls"}) {
    const std::string bytes = util::read_file(kFixtures / file);
    for (std::size_t at = 8; at < bytes.size(); at += 3) {
      for (char value : {'\x00', '\xff', '\x7f'}) {
        std::string changed = bytes;
        changed[at] = value;
        try {
          auto book = open_workbook_from_memory(changed, "");
          for (std::size_t i = 0; i < book->sheet_names().size(); ++i) cells_of(*book, i);
        } catch (const util::Error&) {
        }
      }
    }
  }
}

constexpr const char* kRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kDocRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

std::string relationship(const std::string& id, const std::string& type, const std::string& target) {
  return "<Relationship Id=\"" + id + "\" Type=\"" + kDocRel + type + "\" Target=\"" + target + "\"/>";
}

// A package of one sheet laid out as other writers do: the workbook part at the given place
// (named so by the package relationships), the shared strings under another letter case, the
// styles part as given.
std::string package(const std::string& book, const std::string& sheet_xml,
                    const std::string& styles = "") {
  const std::size_t slash = book.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : book.substr(0, slash + 1);
  const std::string file = book.substr(folder.size());
  std::vector<std::pair<std::string, std::string>> parts = {
      {"[Content_Types].xml",
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package."
       "relationships+xml\"/><Default Extension=\"xml\" ContentType=\"application/xml\"/>"
       "</Types>"},
      {"_rels/.rels", std::string("<Relationships xmlns=\"") + kRelNs + "\">" +
                          relationship("rId1", "officeDocument", "/" + book) + "</Relationships>"},
      {book,
       "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
       "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
       "<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {folder + "_rels/" + file + ".rels",
       std::string("<Relationships xmlns=\"") + kRelNs + "\">" +
           relationship("rId1", "worksheet", "worksheets/sheet1.xml") +
           relationship("rId2", "sharedStrings", "sharedStrings.xml") +
           (styles.empty() ? "" : relationship("rId3", "styles", "styles.xml")) +
           "</Relationships>"},
      {folder + "worksheets/sheet1.xml",
       "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
       "<sheetData>" + sheet_xml + "</sheetData></worksheet>"},
      {folder + "SharedStrings.xml",
       "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><si><t>one</t>"
       "</si><si><t>two</t></si></sst>"},
  };
  if (!styles.empty()) parts.emplace_back(folder + "styles.xml", styles);
  platform::ZipWriter writer;
  for (const auto& [name, bytes] : parts) writer.add_file(name, bytes);
  return writer.finish();
}

// Valid packages as other writers lay them out, read and edited: the workbook part at the
// root or in a folder of its own (as the package relationships say), the shared strings
// stored as "SharedStrings.xml", shared-string cells with an empty <v/>, an inline string
// with a stray <v>.
TEST(OtherWritersWorkbooks, PackagesLaidOutByOtherWriters) {
  const std::string cells =
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>1</v></c><c r=\"B1\" t=\"s\"><v/></c>"
      "<c r=\"C1\" t=\"inlineStr\"><is><t>1.</t></is><v>01.</v></c>"
      "<c r=\"D1\"><v></v></c><c r=\"E1\" t=\"s\"><v>0</v></c></row>";
  for (const char* book : {"xl/workbook.xml", "workbook.xml", "book/main.xml"}) {
    SCOPED_TRACE(book);
    const std::string bytes = package(book, cells);
    auto workbook = open_workbook_from_memory(bytes, "");
    EXPECT_EQ(workbook->sheet_names(), (Strings{"S"}));
    EXPECT_EQ(cells_of(*workbook, 0), (Strings{"A1 t two", "C1 t 1.", "E1 t one"}));

    // An edit finds the same parts and adds a sheet beside the workbook part.
    auto zip = platform::ZipReader::from_memory(bytes);
    SheetEdit edit;
    edit.sheet = "New";
    edit.cells[1][0].kind = CellWrite::Kind::kNumber;
    edit.cells[1][0].number = 5;
    const std::string edited = edit_xlsx_package(zip, edit);
    auto again = open_workbook_from_memory(edited, "");
    EXPECT_EQ(again->sheet_names(), (Strings{"S", "New"}));
    EXPECT_EQ(cells_of(*again, 0), (Strings{"A1 t two", "C1 t 1.", "E1 t one"}));
    EXPECT_EQ(cells_of(*again, 1), (Strings{"A2 n 5"}));
  }
}

// A fill on a workbook whose styles part is bare gets the lists a format needs; a part with
// some of them keeps its own and gains the rest in the format's order.
TEST(OtherWritersWorkbooks, AFillOnBareStyles) {
  const std::string main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  for (const std::string& styles :
       {"<styleSheet xmlns=\"" + main_ns + "\"/>",
        "<x:styleSheet xmlns:x=\"" + main_ns + "\"><x:numFmts count=\"1\"><x:numFmt numFmtId=\"164\" "
        "formatCode=\"0.0\"/></x:numFmts><x:cellStyles count=\"0\"/></x:styleSheet>"}) {
    SCOPED_TRACE(styles);
    const std::string bytes = package("xl/workbook.xml", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>", styles);
    auto zip = platform::ZipReader::from_memory(bytes);
    SheetEdit edit;
    edit.cells[0][0].kind = CellWrite::Kind::kFormula;
    edit.cells[0][0].text = "1+1";
    edit.cells[0][0].fill = 0xFF8800;
    const std::string edited = edit_xlsx_package(zip, edit);
    auto out = platform::ZipReader::from_memory(edited);
    std::string written;
    ASSERT_TRUE(out.read("xl/styles.xml", written));
    const std::string p = styles.find("x:") != std::string::npos ? "x:" : "";
    for (const char* list : {"fonts", "fills", "borders", "cellStyleXfs", "cellXfs"})
      EXPECT_NE(written.find("<" + p + list + " count="), std::string::npos) << list << written;
    EXPECT_NE(written.find("rgb=\"FFFF8800\""), std::string::npos) << written;
    if (!p.empty()) {
      EXPECT_LT(written.find(p + "numFmts"), written.find(p + "fonts")) << written;
      EXPECT_LT(written.find(p + "cellXfs"), written.find(p + "cellStyles")) << written;
    }
    std::string sheet;
    ASSERT_TRUE(out.read("xl/worksheets/sheet1.xml", sheet));
    EXPECT_NE(sheet.find("s=\"1\""), std::string::npos) << sheet;
  }
}

}  // namespace
}  // namespace halcyra::tables
