// TableData and its readers and writers: CSV, JSON records and ready tables, workbooks
// (hand-made xlsx parts, libxlsxwriter's own files read back, and .ods/.xls converted from
// them by LibreOffice), the record's JSON form and the paging rule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include "features/tables/csv.hpp"
#include "features/tables/json_tables.hpp"
#include "features/tables/spreadsheet.hpp"
#include "features/tables/table_data.hpp"
#include "features/tables/workbook_readers.hpp"
#include "platform/system/archive.hpp"
#include "platform/process/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::tables {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();

std::string dump(const TableData& t) { return json::dump(write_table_data(t)); }

#define EXPECT_PREFIX(actual, prefix)                         \
  do {                                                        \
    const std::string actual_text = (actual);                 \
    EXPECT_EQ(actual_text.rfind(prefix, 0), 0u) << actual_text; \
  } while (0)

template <class F>
std::string error_of(F f) {
  try {
    f();
  } catch (const util::Error& e) {
    return e.what();
  }
  return "";
}

TEST(TableDataRecord, WritesOnlyTheFieldsThatAreSetAndReadsBothShapes) {
  TableData t;
  t.headers = {"a"};
  t.rows = {{Cell("1"), std::nullopt}};
  EXPECT_EQ(dump(t), R"({"headers":["a"],"rows":[["1",null]]})");

  TableData six = table_data_from_json_value(json::parse("[[],[],null,null,null,null]"));
  EXPECT_TRUE(six.headers.empty());
  EXPECT_FALSE(six.total_rows);

  struct Case {
    const char* json;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"headers":["a"],"rows":[["x",null]],"extra":{"any":1},"totalRows":null})", ""},
      {R"({"Headers":["a"],"rows":[]})", "missing field `headers`"},
      {R"({"headers":["a"],"rows":[[5]]})", "invalid type: integer `5`, expected a string"},
      {R"({"headers":[],"rows":[],"totalRows":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"headers":[],"rows":[],"offset":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"headers":[],"rows":[],"hasMore":1})", "invalid type: integer `1`, expected a boolean"},
      {"[[],[]]", "invalid length 2, expected struct TableData with 6 elements"},
      {"null", "invalid type: null, expected struct TableData"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string error;
    try {
      table_data_from_json_value(json::parse(c.json));
    } catch (const json::DecodeError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
}

TEST(TableDataRecord, PagesFollowTheOffsetAndLimitWithoutOverflow) {
  struct Case {
    std::uint64_t offset, limit;
    std::size_t rows;
    bool has_more;
  };
  const Case cases[] = {{0, 2, 2, true}, {3, 2, 2, false}, {10, 2, 0, false},
                        {2, 0, 0, true}, {kAll - 1, kAll, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.limit));
    TableData t = csv_bytes_to_table_data("h\n0\n1\n2\n3\n4\n", Pager(c.offset, c.limit));
    EXPECT_EQ(t.rows.size(), c.rows);
    EXPECT_EQ(*t.total_rows, 5u);
    EXPECT_EQ(*t.has_more, c.has_more);
    EXPECT_EQ(*t.offset, c.offset);
    EXPECT_EQ(*t.limit, c.limit);
  }
}

TEST(CsvTables, HeadersAsWrittenDataCellsTrimmedAndBlankOnesAbsent) {
  struct Case {
    const char* name;
    std::string csv;
    std::string table;  // headers and rows as JSON
  };
  const Case cases[] = {
      {"short and long records", "a,b\n1,2,3\n4\n", R"({"headers":["a","b"],"rows":[["1","2","3"],["4"]])"},
      {"quoted comma, quote and line break", "h\n\"x,\"\"y\"\"\r\nz\"\n",
       R"({"headers":["h"],"rows":[["x,\"y\"\r\nz"]])"},
      {"CR, LF and CRLF, blank lines skipped", "a\r1\n\n2\r\n\r\n3", R"({"headers":["a"],"rows":[["1"],["2"],["3"]])"},
      {"a blank after the comma", "name,age\nAnn, 30\n", R"({"headers":["name","age"],"rows":[["Ann","30"]])"},
      {"byte-order mark skipped, header blanks kept", "\xEF\xBB\xBF a ,b\n x, y \n",
       R"({"headers":[" a ","b"],"rows":[["x","y"]])"},
      {"ideographic and no-break spaces", "\xE3\x80\x80h\xE3\x80\x80\n\xE3\x80\x80x\xC2\xA0y\xC2\xA0\xE3\x80\x80\n",
       "{\"headers\":[\"\xE3\x80\x80h\xE3\x80\x80\"],\"rows\":[[\"x\xC2\xA0y\"]]"},
      {"tabs, and blanks inside quotes", "\th\t,k\n\tx\t,\" q \"\n", R"({"headers":["\th\t","k"],"rows":[["x","q"]])"},
      {"blank and empty cells are absent", "a,b,c\n  ,\"\",\t\n,x\n",
       R"({"headers":["a","b","c"],"rows":[[null,null,null],[null,"x"]])"},
      {"empty header fields stay empty texts", ",\n\"\",\n", R"({"headers":["",""],"rows":[[null,null]])"},
      {"text after a closing quote", "h\n\"ab\"c,d\n", R"({"headers":["h"],"rows":[["abc","d"]])"},
      {"a quote inside a field is text", "h\na\"b\n", R"({"headers":["h"],"rows":[["a\"b"]])"},
      {"an unclosed quote runs to the end", "h\n\"a\nb", R"({"headers":["h"],"rows":[["a\nb"]])"},
      {"empty input", "", R"({"headers":[],"rows":[])"},
  };
  testing::TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string all = dump(csv_bytes_to_table_data(c.csv, Pager(0, kAll)));
    EXPECT_EQ(all.substr(0, c.table.size()), c.table);
    // Every caller reads the same table: a CSV file, and a file named like a workbook that
    // holds CSV text (taken for CSV there when its first line holds a separator).
    const std::string stem = dir.path() / ("t" + std::to_string(n++));
    util::write_file(stem + ".csv", c.csv);
    EXPECT_EQ(dump(table_data_from_file(stem + ".csv", Pager(0, kAll))).substr(0, c.table.size()),
              c.table);
    if (c.csv.size() >= 8 && c.csv.substr(0, c.csv.find_first_of("\r\n")).find(',') != std::string::npos) {
      util::write_file(stem + ".xlsx", c.csv);
      EXPECT_EQ(dump(table_data_from_file(stem + ".xlsx", Pager(0, kAll))).substr(0, c.table.size()),
                c.table);
    }
  }
}

TEST(CsvTables, BytesThatAreNotUtf8AreRefusedWhereTheyAre) {
  EXPECT_EQ(error_of([] { csv_bytes_to_table_data("a\xE9,b\n1,2\n", Pager(0, 200)); })
                .rfind("读取 CSV 表头失败: invalid UTF-8 in record 1 (line 1, byte 0)", 0),
            0u);
  // Outside the page too: every record is checked.
  EXPECT_PREFIX(error_of([] { csv_bytes_to_table_data("a\n1\n2\n\"x\ny\"\n" "\xFF\n", Pager(0, 1)); }),
                "读取 CSV 行失败: invalid UTF-8 in record 5 (line 6, byte 12)");
  testing::TempDir dir;
  EXPECT_EQ(error_of([&] { csv_file_to_table_data(dir.path() / "none.csv", Pager(0, 1)); }),
            "打开 CSV 失败: No such file or directory (os error 2)");
}

TEST(CsvTables, RenderedTextQuotesOnlyWhatNeedsItAndChecksRowWidths) {
  TableData t;
  t.headers = {"a", "b"};
  t.rows = {{Cell("1"), Cell("2")}, {Cell("x"), std::nullopt}, {Cell(" sp"), Cell("q\"c,\n")}};
  EXPECT_EQ(render_table_csv(t), "a,b\n1,2\nx,\n sp,\"q\"\"c,\n\"\n");

  TableData empty;
  EXPECT_EQ(render_table_csv(empty), "\"\"\n");
  TableData one;
  one.headers = {"h"};
  one.rows = {{std::nullopt}, {Cell("")}};
  EXPECT_EQ(render_table_csv(one), "h\n\"\"\n\"\"\n");

  for (Row row : {Row{Cell("1"), Cell("2"), Cell("3")}, Row{Cell("1")}}) {
    TableData bad;
    bad.headers = {"a", "b"};
    bad.rows = {row};
    EXPECT_EQ(error_of([&] { render_table_csv(bad); }),
              "写 CSV 行失败: found record with " + std::to_string(row.size()) +
                  " fields, but the previous record has 2 fields");
  }
  // What the renderer writes reads back to the same table, but for the white space at the
  // ends of data cells, which the reader trims.
  TableData back = csv_bytes_to_table_data(render_table_csv(t), Pager(0, kAll));
  EXPECT_EQ(back.rows[2], (Row{Cell("sp"), Cell("q\"c,")}));
}

TEST(JsonTables, RecordsAndReadyTables) {
  struct Case {
    const char* json;
    const char* table;
  };
  const Case cases[] = {
      {R"([{"a":1},{"b":{"c":true}},{"a":null,"d":[1,"x"]}])",
       R"({"headers":["a","b.c","d"],"rows":[["1",null,null],[null,"true",null],[null,null,"[1,\"x\"]"]],"totalRows":3)"},
      {R"({"headers":["x",5],"rows":[["1",2],"z",null]})",
       R"({"headers":["x",""],"rows":[["1","2"],["\"z\""],["null"]],"totalRows":3)"},
      {R"({"headers":["a",7,null],"rows":[[1,null,true],"x",[2.5,{"k":1}]]})",
       R"({"headers":["a","",""],"rows":[["1",null,"true"],["\"x\""],["2.5","{\"k\":1}"]])"},
      {"42", R"({"headers":[""],"rows":[["42"]],"totalRows":1)"},
      {"[]", R"({"headers":[],"rows":[],"totalRows":0)"},
      {"{}", R"({"headers":[],"rows":[[]],"totalRows":1)"},
      {"null", R"({"headers":[""],"rows":[[null]])"},
      {R"({"headers":["a"]})", R"({"headers":["headers"],"rows":[["[\"a\"]"]])"},
      {R"({"user":{"name":"Ann","tags":["x","y"]},"n":1.50,"m":1e2})",
       R"({"headers":["user.name","user.tags","n","m"],"rows":[["Ann","[\"x\",\"y\"]","1.5","100.0"]])"},
      {R"([{"a.b":1,"a":{"b":2}}])", R"({"headers":["a.b"],"rows":[["2"]])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string all = dump(table_data_from_json(c.json, Pager(0, 200)));
    EXPECT_EQ(all.substr(0, std::string(c.table).size()), c.table);
  }
  TableData page = table_data_from_json(R"([1,2,3,4,5])", Pager(3, 1));
  EXPECT_EQ(dump(page), R"({"headers":[""],"rows":[["4"]],"totalRows":5,"offset":3,"limit":1,"hasMore":true})");
  for (std::string bad : {"{", "\xEF\xBB\xBF[]", "[] []"})
    EXPECT_EQ(error_of([&] { table_data_from_json(bad, Pager(0, 1)); }).rfind("JSON 解析失败: ", 0), 0u);
  EXPECT_EQ(error_of([] { table_data_from_json("", Pager(0, 1)); }),
            "JSON 解析失败: EOF while parsing a value at line 1 column 0");
}

TEST(JsonTables, RowsBecomeNestedRecords) {
  struct Case {
    std::vector<std::string> headers;
    Row row;
    const char* json;
  };
  const Case cases[] = {
      {{"a.b", "a.c", "d"}, {Cell("x"), std::nullopt, Cell("z")}, R"([{"a":{"b":"x"},"d":"z"}])"},
      {{"a", "a.b"}, {Cell("x"), Cell("y")}, R"([{"a":"x"}])"},
      {{"a.b", "a"}, {Cell("x"), Cell("y")}, R"([{"a":"y"}])"},
      {{"..", ".k."}, {Cell("x"), Cell("y"), Cell("beyond")}, R"([{"k":"y"}])"},
      {{"a", "b"}, {Cell("only")}, R"([{"a":"only"}])"},
  };
  for (const Case& c : cases) {
    TableData t;
    t.headers = c.headers;
    t.rows = {c.row};
    EXPECT_EQ(json::dump(table_rows_to_json(t)), c.json);
  }
  EXPECT_EQ(json::dump(table_rows_to_json(TableData{})), "[]");
}

TEST(SpreadsheetNumbers, ShortestPlainDecimals) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1"}, {0.25, "0.25"}, {45292.5, "45292.5"}, {-3.0, "-3"}, {0.1, "0.1"},
      {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"}, {123456.789, "123456.789"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(spreadsheet_number_text(value), text);
}

// An xlsx package made part by part, so that every kind of cell the reader meets is there.
std::string handmade_xlsx() {
  platform::ZipWriter zip;
  zip.add_file("[Content_Types].xml", "<Types/>");
  zip.add_file("xl/workbook.xml",
               R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
               R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
               R"(<sheets><sheet name="Data" sheetId="1" r:id="rId1"/>)"
               R"(<sheet name="Other" sheetId="2" r:id="rId2"/></sheets></workbook>)");
  zip.add_file("xl/_rels/workbook.xml.rels",
               R"(<Relationships><Relationship Id="rId2" Type="x/worksheet" Target="worksheets/other.xml"/>)"
               R"(<Relationship Id="rId1" Type="x/worksheet" Target="/xl/worksheets/data.xml"/>)"
               R"(<Relationship Id="rId3" Type="http://x/relationships/sharedStrings" Target="strings.xml"/>)"
               R"(</Relationships>)");
  zip.add_file("xl/strings.xml",
               R"(<sst><si><t>name</t></si><si><r><t>ri</t></r><r><t xml:space="preserve">ch </t></r>)"
               R"(<rPh><t>PHONETIC</t></rPh></si><si><t xml:space="preserve">   </t></si></sst>)");
  zip.add_file("xl/worksheets/data.xml",
               R"(<worksheet><dimension ref="A1:F9"/><sheetData>)"
               R"(<row r="3"><c r="C3" t="s"><v>0</v></c><c r="E3" t="inlineStr"><is><t>inline</t></is></c></row>)"
               R"(<row r="4"><c r="C4"><v>42</v></c><c r="D4"><v>3.0</v></c><c r="E4"><v>0.1</v></c></row>)"
               R"(<row r="6"><c r="C6" t="b"><v>1</v></c><c r="D6" t="e"><v>#N/A</v></c><c r="E6" t="s"><v>1</v></c></row>)"
               R"(<row r="7"><c r="C7" t="s"><v>2</v></c><c r="D7" t="str"><f>A1</f><v>formula text</v></c>)"
               R"(<c r="E7" s="1"><v>45292.5</v></c><c r="F7" s="1"/></row>)"
               R"(<row r="9" spans="1:6"/></sheetData></worksheet>)");
  zip.add_file("xl/worksheets/other.xml", "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>9</v></c></row></sheetData></worksheet>");
  return zip.finish();
}

TEST(Spreadsheets, TheFirstSheetsUsedAreaBecomesTheTable) {
  testing::TempDir dir;
  const fs::path book = dir.path() / "REPORT.XLSX";
  util::write_file(book, handmade_xlsx());
  TableData t = table_data_from_file(book.string(), Pager(0, 200));
  EXPECT_EQ(dump(t),
            R"({"headers":["name","col2","inline"],"rows":[["42","3","0.1"],[null,null,null],)"
            R"(["true","ERROR:NA","rich "],[null,"formula text","45292.5"]],)"
            R"("totalRows":4,"offset":0,"limit":200,"hasMore":false})");
  TableData page = table_data_from_file(book.string(), Pager(1, 2));
  EXPECT_EQ(json::dump(write_table_data(page)["rows"]), R"([[null,null,null],["true","ERROR:NA","rich "]])");
  EXPECT_TRUE(*page.has_more);

  // The content decides: an xlsx named .xls is read as a workbook, and the path may be
  // written with file://, %20 and ~/. The text is the name as given: blanks around it belong to
  // the name, so a padded text names another file.
  fs::create_directories(dir.path() / "my books");
  util::write_file(dir.path() / "my books" / "book.xls", handmade_xlsx());
  const char* home = std::getenv("HOME");
  const std::string old_home = home ? home : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  for (std::string path : {"file://" + (dir.path() / "my%20books/book.xls").string(),
                           std::string("~/my books/book.xls")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(table_data_from_spreadsheet(path, Pager(0, 1)).headers.size(), 3u);
    for (const std::string& twin : {"  " + path, path + " ", path + "\n"})
      EXPECT_THROW(table_data_from_spreadsheet(twin, Pager(0, 1)), util::Error) << twin;
  }
  if (home) ::setenv("HOME", old_home.c_str(), 1);
  else ::unsetenv("HOME");
}

TEST(Spreadsheets, TextUnderAWorkbookNameAndBrokenFiles) {
  testing::TempDir dir;
  auto path = [&](const char* name, const std::string& bytes) {
    util::write_file(dir.path() / name, bytes);
    return (dir.path() / name).string();
  };
  EXPECT_PREFIX(dump(table_data_from_file(path("list.xlsx", "a,b\n1,2\n"), Pager(0, 200))), R"({"headers":["a","b"],"rows":[["1","2"]],"tot)");
  EXPECT_PREFIX(dump(table_data_from_file(path("semi.xlsx", "a;b\n1;2\n"), Pager(0, 200))), R"({"headers":["a;b"],"rows":[["1;2"]],"tota)");
  const std::string not_a_workbook =
      "该文件不是有效的 Excel 工作簿（扩展名是 .xlsx，但内容不是 Excel 压缩包）。请用 Excel/WPS "
      "另存为真正的 .xlsx 后再打开。";
  for (const char* name : {"empty.xlsx", "tiny.xlsx", "prose.xlsx", "junk.ods"}) {
    std::string bytes = std::string(name) == "tiny.xlsx" ? "abc" : std::string(name) == "prose.xlsx" ? "just words here\n" : std::string(name) == "junk.ods" ? std::string(40, '\x01') : "";
    EXPECT_EQ(error_of([&] { table_data_from_file(path(name, bytes), Pager(0, 1)); }), not_a_workbook) << name;
  }
  EXPECT_EQ(error_of([&] { table_data_from_file((dir.path() / "none.xlsx").string(), Pager(0, 1)); }),
            "找不到 Excel 文件: " + (dir.path() / "none.xlsx").string());
  EXPECT_EQ(error_of([&] { table_data_from_file(path("bad.xls", std::string(64, 'z')), Pager(0, 1)); })
                .rfind("打开 Excel 失败: Xls error: ", 0),
            0u);
  // A zip that holds no workbook parts.
  EXPECT_EQ(error_of([&] { table_data_from_file(path("other.xlsx", [] {
                                                platform::ZipWriter z;
                                                z.add_file("readme.txt", "hi");
                                                return z.finish();
                                              }()),
                                              Pager(0, 1)); }),
            not_a_workbook);
}

TEST(Spreadsheets, FilesByExtension) {
  testing::TempDir dir;
  util::write_file(dir.path() / "DATA.CSV", "\xEF\xBB\xBFh\n1\n");
  EXPECT_EQ(table_data_from_file((dir.path() / "DATA.CSV").string(), Pager(0, 9)).headers[0], "h");
  util::write_file(dir.path() / "data.txt", "h\n1\n");
  EXPECT_EQ(error_of([&] { table_data_from_file((dir.path() / "data.txt").string(), Pager(0, 9)); })
                .rfind("JSON 解析失败: ", 0),
            0u);
  util::write_file(dir.path() / "noext", R"([{"a":1}])");
  EXPECT_EQ(table_data_from_file((dir.path() / "noext").string(), Pager(0, 9)).headers[0], "a");
  util::write_file(dir.path() / "bom.json", "\xEF\xBB\xBF[]");
  EXPECT_EQ(error_of([&] { table_data_from_file((dir.path() / "bom.json").string(), Pager(0, 9)); })
                .rfind("JSON 解析失败: ", 0),
            0u);
  util::write_file(dir.path() / "latin.json", "[\"\xE9\"]");
  EXPECT_EQ(error_of([&] { table_data_from_file((dir.path() / "latin.json").string(), Pager(0, 9)); })
                .rfind("读取 JSON 失败: ", 0),
            0u);
  EXPECT_EQ(file_extension_lower("/a/.hidden"), "");
  EXPECT_EQ(file_extension_lower("/a.b/name"), "");
  EXPECT_EQ(file_extension_lower("/a/x.ÄBC"), "äbc");
}

// A binary workbook made record by record.
std::string record(std::uint32_t type, const std::string& payload) {
  std::string out;
  out.push_back(static_cast<char>((type & 0x7F) | (type > 0x7F ? 0x80 : 0)));
  if (type > 0x7F) out.push_back(static_cast<char>(type >> 7));
  std::uint32_t size = static_cast<std::uint32_t>(payload.size());
  do {
    out.push_back(static_cast<char>((size & 0x7F) | (size > 0x7F ? 0x80 : 0)));
    size >>= 7;
  } while (size);
  return out + payload;
}
std::string u32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
std::string wide(const std::u16string& text) {
  std::string out = u32(static_cast<std::uint32_t>(text.size()));
  for (char16_t c : text) out += {static_cast<char>(c), static_cast<char>(c >> 8)};
  return out;
}
std::string f64(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return u32(static_cast<std::uint32_t>(bits)) + u32(static_cast<std::uint32_t>(bits >> 32));
}
std::string cell(std::uint32_t type, std::uint32_t column, const std::string& value) {
  return record(type, u32(column) + u32(0) + value);
}

TEST(Spreadsheets, BinaryWorkbooksReadTheirFirstSheet) {
  platform::ZipWriter zip;
  zip.add_file("xl/workbook.bin", record(131, "") + record(156, u32(0) + u32(1) + wide(u"rId1") + wide(u"Data")) +
                                      record(156, u32(0) + u32(2) + wide(u"rId2") + wide(u"Other")));
  zip.add_file("xl/_rels/workbook.bin.rels",
               R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/first.bin"/>)"
               R"(<Relationship Id="rId2" Type="x/worksheet" Target="worksheets/second.bin"/></Relationships>)");
  zip.add_file("xl/sharedStrings.bin", record(159, u32(2) + u32(2)) + record(19, std::string(1, '\0') + wide(u"名前")) +
                                           record(19, std::string(1, '\0') + wide(u"  ")));
  std::string sheet = record(129, "") + record(145, "") +
                      record(0, u32(1) + std::string(13, '\0')) + cell(7, 1, u32(0)) + cell(6, 2, wide(u"qty")) +
                      record(0, u32(2) + std::string(13, '\0')) + cell(2, 1, u32((42u << 2) | 2)) +
                      cell(2, 2, u32((1234u << 2) | 3)) + cell(1, 3, "") +
                      record(0, u32(4) + std::string(13, '\0')) + cell(4, 1, "\x01") + cell(3, 2, "\x2A") +
                      record(0, u32(5) + std::string(13, '\0')) + cell(5, 1, f64(45292.5)) + cell(7, 2, u32(1)) +
                      cell(9, 3, f64(0.25) + std::string(6, '\0')) + record(146, "");
  zip.add_file("xl/worksheets/first.bin", sheet);
  zip.add_file("xl/worksheets/second.bin", record(0, u32(0)) + cell(5, 0, f64(9)));
  testing::TempDir dir;
  util::write_file(dir.path() / "book.xlsb", zip.finish());
  EXPECT_EQ(dump(table_data_from_file((dir.path() / "book.xlsb").string(), Pager(0, 200))),
            R"({"headers":["名前","qty","col3"],"rows":[["42","12.34",null],[null,null,null],)"
            R"(["true","ERROR:NA",null],["45292.5",null,"0.25"]],"totalRows":4,"offset":0,"limit":200,"hasMore":false})");
}

// An .xlsx package of one sheet "A" with these shared strings and these rows.
std::string one_sheet_xlsx(const std::string& shared_strings, const std::string& rows) {
  platform::ZipWriter xlsx;
  xlsx.add_file("[Content_Types].xml", "<Types/>");
  xlsx.add_file(
      "xl/workbook.xml",
      R"(<workbook xmlns:r="r"><sheets><sheet name="A" sheetId="1" r:id="rId1"/></sheets></workbook>)");
  xlsx.add_file(
      "xl/_rels/workbook.xml.rels",
      R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/a.xml"/>)"
      R"(</Relationships>)");
  xlsx.add_file("xl/sharedStrings.xml", shared_strings);
  xlsx.add_file("xl/worksheets/a.xml",
                "<worksheet><sheetData>" + rows + "</sheetData></worksheet>");
  return xlsx.finish();
}

// Every cell a sheet's reader hands over, as "row:column=text/kind"; the sink may say that it
// keeps every cell, as a whole-sheet value does.
class RecordingSink : public CellSink {
 public:
  explicit RecordingSink(bool whole) : whole_(whole) {}
  void cell(std::uint64_t row, std::uint64_t column, Cell text, CellKind kind) override {
    cells.push_back(std::to_string(row) + ":" + std::to_string(column) + "=" +
                    (text ? *text : "<none>") + "/" + std::to_string(static_cast<int>(kind)));
  }
  bool keeps_every_cell() const override { return whole_; }
  std::vector<std::string> cells;

 private:
  bool whole_;
};

std::vector<std::string> read_cells(const fs::path& path, bool whole) {
  RecordingSink sink(whole);
  open_workbook_from_file(path.string())->read_sheet(0, sink);
  return sink.cells;
}

std::string read_failure(const fs::path& path, bool whole) {
  try {
    read_cells(path, whole);
  } catch (const util::Error& e) {
    return e.what();
  }
  return "";
}

// A shared-string table of more items than the bound (empty ones, a few bytes each inflated)
// is refused in both the .xlsx and the .xlsb reader instead of filling memory.
TEST(Spreadsheets, SharedStringTablesAreBounded) {
  testing::TempDir dir;
  std::string xml_items, bin_items;
  xml_items.reserve((kMaxSharedStrings + 1) * 5);
  for (std::size_t i = 0; i <= kMaxSharedStrings; ++i) xml_items += "<si/>";
  std::string empty_item = record(19, std::string(1, '\0') + u32(0));
  bin_items.reserve((kMaxSharedStrings + 1) * empty_item.size());
  for (std::size_t i = 0; i <= kMaxSharedStrings; ++i) bin_items += empty_item;

  util::write_file(dir.path() / "many.xlsx",
                   one_sheet_xlsx("<sst>" + xml_items + "</sst>",
                                  R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row>)"));

  platform::ZipWriter xlsb;
  xlsb.add_file("xl/workbook.bin", record(131, "") + record(156, u32(0) + u32(1) + wide(u"rId1") + wide(u"A")));
  xlsb.add_file("xl/_rels/workbook.bin.rels",
                R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/a.bin"/></Relationships>)");
  xlsb.add_file("xl/sharedStrings.bin", bin_items);
  xlsb.add_file("xl/worksheets/a.bin", record(0, u32(0) + std::string(13, '\0')) + cell(7, 0, u32(0)));
  util::write_file(dir.path() / "many.xlsb", xlsb.finish());

  for (const char* name : {"many.xlsx", "many.xlsb"}) {
    std::string failure;
    try {
      table_data_from_file((dir.path() / name).string(), Pager(0, 10));
    } catch (const util::Error& e) {
      failure = e.what();
    }
    EXPECT_NE(failure.find("the shared strings hold more than 2000000 items"), std::string::npos)
        << name << ": " << failure;
  }
  // A sheet read whole reads the table as the cells need it, and is refused all the same.
  EXPECT_NE(read_failure(dir.path() / "many.xlsx", true)
                .find("the shared strings hold more than 2000000 items"),
            std::string::npos);
}

// Package part names are compared without letter case: an .xlsb whose shared strings are
// stored as "xl/SharedStrings.bin" reads them.
TEST(Spreadsheets, XlsbPartNamesInAnyCase) {
  testing::TempDir dir;
  platform::ZipWriter xlsb;
  xlsb.add_file("xl/workbook.bin", record(131, "") + record(156, u32(0) + u32(1) + wide(u"rId1") + wide(u"A")));
  xlsb.add_file("xl/_rels/workbook.bin.rels",
                R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/a.bin"/>)"
                R"(<Relationship Id="rId2" Type="x/sharedStrings" Target="sharedStrings.bin"/></Relationships>)");
  xlsb.add_file("xl/SharedStrings.bin", record(19, std::string(1, '\0') + wide(u"one")));
  xlsb.add_file("xl/Worksheets/A.bin", record(0, u32(0) + std::string(13, '\0')) + cell(7, 0, u32(0)));
  util::write_file(dir.path() / "cased.xlsb", xlsb.finish());
  EXPECT_EQ(read_cells(dir.path() / "cased.xlsb", false), std::vector<std::string>{"0:0=one/0"});
}

// A sheet read whole (each shared string let go after its last use) gives exactly the cells
// of a page read (the whole table held), whatever order the items are used in: repeats, blank
// items, runs, phonetic runs, texts over many storage blocks; a missing item is refused alike.
TEST(Spreadsheets, SheetsReadWholeGiveTheSameCells) {
  testing::TempDir dir;
  std::vector<std::string> items = {
      "<si><t>a</t></si>", "<si><t xml:space=\"preserve\">  </t></si>", "<si/>",
      "<si><r><t>ri</t></r><r><t>ch</t></r></si>", "<si><t>漢字</t><rPh><t>かんじ</t></rPh></si>"};
  for (int i = 0; i < 2500; ++i)
    items.push_back("<si><t>" + std::to_string(i) + std::string(900, 'a' + i % 26) + "</t></si>");
  std::string cells;
  auto row = [&](std::size_t r, const std::string& content) {
    cells += "<row r=\"" + std::to_string(r) + "\">" + content + "</row>";
  };
  std::size_t r = 1;
  auto shared = [&](std::size_t column, std::size_t item) {
    return "<c r=\"" + std::string(1, static_cast<char>('A' + column)) + std::to_string(r) +
           "\" t=\"s\"><v>" + std::to_string(item) + "</v></c>";
  };
  for (; r <= items.size(); ++r) row(r, shared(0, r - 1) + shared(1, (r * 7919) % items.size()));
  for (std::size_t i = items.size(); i-- > 0; ++r) row(r, shared(2, i));
  row(r, "<c t=\"n\"><v>2.50</v></c><c t=\"inlineStr\"><is><t>in</t></is></c>" + shared(2, 3));
  std::string sst = "<sst>";
  for (const std::string& item : items) sst += item;
  sst += "</sst>";
  auto book = [&](const std::string& name, const std::string& sheet_cells) {
    util::write_file(dir.path() / name, one_sheet_xlsx(sst, sheet_cells));
    return dir.path() / name;
  };
  fs::path good = book("good.xlsx", cells);
  std::vector<std::string> whole = read_cells(good, true);
  EXPECT_EQ(whole, read_cells(good, false));
  ASSERT_GT(whole.size(), 6u);
  EXPECT_EQ(whole[0], "0:0=a/0");
  EXPECT_EQ(whole[2], "1:0=<none>/0");  // blank items hold no value
  EXPECT_EQ(whole[4], "2:0=<none>/0");
  EXPECT_EQ(whole[6], "3:0=rich/0");
  EXPECT_EQ(whole[8], "4:0=漢字/0");
  EXPECT_EQ(whole.back(), "5010:2=rich/0");
  // Each item once, in order and backwards: nothing asked for twice, blocks let go as they empty.
  for (bool backwards : {false, true}) {
    cells.clear();
    for (r = 1; r <= items.size(); ++r) row(r, shared(0, backwards ? items.size() - r : r - 1));
    fs::path path = book("once.xlsx", cells);
    std::vector<std::string> cells_once = read_cells(path, true);
    EXPECT_EQ(cells_once, read_cells(path, false)) << backwards;
    EXPECT_EQ(cells_once.size(), items.size());
  }
  for (const char* bad : {"99999", "x"}) {
    r = 1;
    fs::path path = book(
        "bad.xlsx", "<row r=\"1\">" + shared(0, 0) + "<c t=\"s\"><v>" + bad + "</v></c></row>");
    for (bool read_whole : {true, false})
      EXPECT_EQ(read_failure(path, read_whole),
                std::string("shared string ") + bad + " does not exist")
          << read_whole;
  }
}

TableData sample_table() {
  TableData t;
  t.headers = {"name", "", "n"};
  t.rows = {{Cell("Ann"), std::nullopt, Cell("42")},
            {std::nullopt, Cell("b"), Cell("0012"), Cell("beyond")},
            {Cell("中文"), Cell("x,y"), std::nullopt}};
  return t;
}

TEST(XlsxSaving, WorkbooksReadBackThroughOurReader) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "out.xlsx").string();
  save_table_xlsx(sample_table(), path);
  TableData back = table_data_from_file(path, Pager(0, 200));
  // Every cell was written as text: 0042-like texts stay text, the cell beyond the headers
  // is there, the empty header gives col2.
  EXPECT_EQ(dump(back),
            R"({"headers":["name","col2","n","col4"],"rows":[["Ann",null,"42",null],)"
            R"([null,"b","0012","beyond"],["中文","x,y",null,null]],"totalRows":3,"offset":0,"limit":200,"hasMore":false})");

  // Headers only, then nothing at all.
  TableData headers_only;
  headers_only.headers = {"a"};
  save_table_xlsx(headers_only, path);
  EXPECT_PREFIX(dump(table_data_from_file(path, Pager(0, 1))), R"({"headers":["a"],"rows":[],"totalRo)");
  save_table_xlsx(TableData{}, path);
  EXPECT_PREFIX(dump(table_data_from_file(path, Pager(0, 1))), R"({"headers":[],"rows":[],"totalRo)");
}

TEST(XlsxSaving, RefusedCellsLeaveTheFileAlone) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "keep.xlsx").string();
  util::write_file(path, "before");
  TableData long_cell;
  long_cell.headers = {"a"};
  long_cell.rows = {{Cell(std::string(32768, 'x'))}};
  EXPECT_EQ(error_of([&] { save_table_xlsx(long_cell, path); }).rfind("写入单元格失败: ", 0), 0u);
  TableData wide;
  wide.headers.resize(16385, "h");
  EXPECT_EQ(error_of([&] { save_table_xlsx(wide, path); }).rfind("写入表头失败: ", 0), 0u);
  TableData far_cell;
  far_cell.headers = {"a"};
  far_cell.rows = {Row(16385)};
  far_cell.rows[0][16384] = "past the last column";
  EXPECT_EQ(error_of([&] { save_table_xlsx(far_cell, path); }).rfind("写入单元格失败: ", 0), 0u);
  EXPECT_EQ(util::read_file(path), "before");
  EXPECT_EQ(error_of([&] { save_table_xlsx(sample_table(), (dir.path() / "no/such.xlsx").string()); }),
            "保存 xlsx 失败: No such file or directory (os error 2)");
}

// .ods and .xls made from our own xlsx by LibreOffice, read back the same.
TEST(Spreadsheets, OdsAndXlsFromLibreOffice) {
  auto soffice = platform::find_on_path("soffice");
  if (!soffice) GTEST_SKIP() << "soffice is not installed (libreoffice-calc-nogui)";
  testing::TempDir dir;
  TableData t;
  t.headers = {"name", "qty"};
  t.rows = {{Cell("Ann"), Cell("x")}, {std::nullopt, Cell("two words")}, {Cell("中文"), std::nullopt}};
  const fs::path source = dir.path() / "source.xlsx";
  save_table_xlsx(t, source.string());
  for (const char* kind : {"ods", "xls"}) {
    SCOPED_TRACE(kind);
    platform::ChildOptions options;
    options.argv = {soffice->string(), "-env:UserInstallation=file://" + (dir.path() / "profile").string(),
                    "--headless", "--convert-to", kind, "--outdir", dir.path().string(), source.string()};
    platform::ChildResult r =
        platform::run_child_to_end(options, std::string(), std::chrono::milliseconds(180000));
    const fs::path made = dir.path() / (std::string("source.") + kind);
    ASSERT_TRUE(fs::exists(made)) << r.stdout_bytes << r.stderr_bytes;
    TableData back = table_data_from_file(made.string(), Pager(0, 200));
    EXPECT_EQ(dump(back),
              R"({"headers":["name","qty"],"rows":[["Ann","x"],[null,"two words"],["中文",null]],)"
              R"("totalRows":3,"offset":0,"limit":200,"hasMore":false})");
  }
}

// A workbook reached through a link whose target's name is not UTF-8 (a Latin-1 name from an
// old archive) is read from that target, not from the name as shown.
TEST(SpreadsheetNames, AWorkbookIsReadUnderItsOwnNameBytes) {
  testing::TempDir dir;
  const fs::path file = fs::canonical(dir.path()) / "caf\xe9.xlsx";
  util::write_file(file, "h,v\nrow,1\n");  // delimited text under a workbook's name
  fs::create_symlink(file, dir.path() / "book.xlsx");
  const TableData table =
      table_data_from_spreadsheet((dir.path() / "book.xlsx").string(), Pager(0, kAll));
  ASSERT_EQ(table.rows.size(), 1u) << dump(table);
  EXPECT_NE(dump(table).find("row"), std::string::npos) << dump(table);
}

}  // namespace
}  // namespace halcyra::tables
