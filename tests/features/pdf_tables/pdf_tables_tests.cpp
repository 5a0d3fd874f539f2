// The PDF viewer's byte access, the PDF-to-Markdown answers and the table converter's
// commands, run as the front end runs them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "features/pdf_tables/commands.hpp"
#include "features/pdf_tables/pdf_access.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"
#include "tests/support/area_app.hpp"
#include "tests/support/core_support.hpp"
#include "tests/support/resident_memory.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::pdf_tables {
namespace {

namespace fs = std::filesystem;
using json::Json;

// The area's commands in a table of their own, invoked as the front end invokes them.
class AreaApp : public testing::AreaApp {
 public:
  AreaApp() : testing::AreaApp(register_pdf_tables_commands) {}
};

class PdfTablesTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& bytes) {
    fs::path p = dir_.path() / name;
    fs::create_directories(p.parent_path());
    util::write_file(p, bytes);
    return p.string();
  }
  std::string reply(const std::string& command, const Json& args) {
    auto r = app_.invoke(command, args);
    EXPECT_TRUE(r.ok) << command << ": " << r.error;
    return r.dump();
  }
  std::string rejection(const std::string& command, const Json& args) {
    auto r = app_.invoke(command, args);
    EXPECT_FALSE(r.ok) << r.dump();
    return r.error;
  }

  testing::TempDir dir_;
  AreaApp app_;
};

TEST_F(PdfTablesTest, RangeHeadersResolveAgainstTheFileSize) {
  const std::string pdf = file("doc.pdf", std::string(1000, 'x'));
  struct Case {
    std::optional<std::string> header;
    int status;
    std::int64_t start, end;
  };
  const Case cases[] = {
      {std::nullopt, 200, 0, 999}, {"bytes=0-99", 206, 0, 99},    {"BYTES=10-20", 206, 10, 20},
      {"bytes=-100", 206, 900, 999}, {"bytes=-5000", 206, 0, 999}, {"bytes=500", 206, 500, 999},
      {"bytes=500-", 206, 500, 999}, {"bytes=0-5000", 206, 0, 999}, {"bytes=", 206, 0, 999},
      {"", 206, 0, 999},             {"bytes=0-100,200-300", 206, 0, 999},
      {"bytes=abc-20", 206, 0, 20},  {"10-20", 206, 10, 20},       {" bytes= 10 - +20 ", 206, 10, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    Json args = {{"filePath", pdf}};
    if (c.header) args["rangeHeader"] = *c.header;
    std::int64_t length = c.end - c.start + 1;
    EXPECT_EQ(reply("pdfResolveRange", args),
              "{\"success\":true,\"status_code\":" + std::to_string(c.status) +
                  ",\"start\":" + std::to_string(c.start) + ",\"end\":" + std::to_string(c.end) +
                  ",\"file_size\":1000,\"content_length\":" + std::to_string(length) +
                  ",\"error\":null}");
  }
  const std::pair<const char*, const char*> refused[] = {
      {"bytes=1000-1200", "无效的Range请求: bytes=1000-1200 (start超出文件大小)"},
      {"bytes=200-100", "无效的Range请求: bytes=200-100 (start > end)"},
      {"bytes=-0", "无效的Range请求: bytes=-0"},
      {" bytes=- ", "无效的Range请求:  bytes=- "},
  };
  for (const auto& [header, text] : refused) {
    EXPECT_EQ(reply("pdfResolveRange", {{"filePath", pdf}, {"rangeHeader", header}}),
              std::string("{\"success\":false,\"status_code\":416,\"start\":0,\"end\":0,"
                          "\"file_size\":1000,\"content_length\":0,\"error\":\"") +
                  text + "\"}");
  }
  EXPECT_EQ(reply("pdfResolveRange", {{"filePath", pdf}, {"rangeHeader", nullptr}}).substr(0, 36),
            R"({"success":true,"status_code":200,"s)");

  const std::string empty = file("empty.pdf", "");
  EXPECT_EQ(reply("pdfGetFileInfo", {{"filePath", empty}}),
            R"({"success":true,"file_size":0,"error":null})");
  EXPECT_EQ(reply("pdfResolveRange", {{"filePath", empty}}),
            R"({"success":false,"status_code":404,"start":0,"end":0,"file_size":0,)"
            R"("content_length":0,"error":"文件为空或无法读取文件大小"})");
  EXPECT_EQ(reply("pdfGetFileInfo", {{"filePath", pdf}}),
            R"({"success":true,"file_size":1000,"error":null})");
}

TEST_F(PdfTablesTest, PathsAreCheckedBeforeTheFileSystemIsTouched) {
  const std::string root = dir_.path().string();
  file("Report.PDF", "%PDF");
  file("a.txt", "%PDF");
  fs::create_directories(dir_.path() / "folder.pdf");
  struct Case {
    std::string path;
    int status;
    std::string info_error, range_error;
  };
  const std::string forbidden = "Forbidden: Invalid file path";
  const std::string not_pdf = "Bad Request: Not a PDF file";
  const Case cases[] = {
      {"   ", 400, "文件路径不能为空", "文件路径不能为空"},
      {root + "/../x.pdf", 403, forbidden, forbidden},
      {root + "/a..b.pdf", 403, forbidden, forbidden},
      {root + "/PROGRA~1/a.pdf", 403, forbidden, forbidden},
      {"relative/a.pdf", 403, forbidden, forbidden},
      {root + "/a.txt", 400, not_pdf, not_pdf},
      {root + "/.pdf", 400, not_pdf, not_pdf},
      {root + "/Report.PDF ", 400, not_pdf, not_pdf},
      {root + "/folder.pdf", 404, "Not Found", "File Not Found"},
      {root + "/missing.pdf", 404, "File Not Found: No such file or directory (os error 2)",
       "File Not Found: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(reply("pdfGetFileInfo", {{"filePath", c.path}}),
              R"({"success":false,"file_size":0,"error":")" + c.info_error + "\"}");
    EXPECT_EQ(reply("pdfResolveRange", {{"filePath", c.path}, {"rangeHeader", "bytes=0-1"}}),
              "{\"success\":false,\"status_code\":" + std::to_string(c.status) +
                  R"(,"start":0,"end":0,"file_size":0,"content_length":0,"error":")" +
                  c.range_error + "\"}");
  }
  EXPECT_EQ(reply("pdfGetFileInfo", {{"filePath", root + "/Report.PDF"}}),
            R"({"success":true,"file_size":4,"error":null})");
  EXPECT_NE(rejection("pdfGetFileInfo", Json::object()).find("filePath"), std::string::npos);
}

TEST_F(PdfTablesTest, ChunksReadWhatTheFileHolds) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(i % 256));
  const std::string path = file("any.txt", bytes);
  auto chunk = [&](std::int64_t offset, std::int64_t length) {
    return reply("pdfReadChunk", {{"filePath", path}, {"offset", offset}, {"length", length}});
  };
  EXPECT_EQ(chunk(0, 3), R"({"success":true,"buffer":[0,1,2],"bytes_read":3,"error":null})");
  EXPECT_EQ(chunk(254, 3), R"({"success":true,"buffer":[254,255,0],"bytes_read":3,"error":null})");
  EXPECT_EQ(chunk(298, 10), R"({"success":true,"buffer":[42,43],"bytes_read":2,"error":null})");
  EXPECT_EQ(chunk(300, 10), R"({"success":true,"buffer":[],"bytes_read":0,"error":null})");
  // However far past the end (past what the file system can seek to as well).
  for (std::int64_t far : {std::int64_t{5000}, std::int64_t{9007199254740993},
                           std::numeric_limits<std::int64_t>::max()})
    EXPECT_EQ(chunk(far, 10), R"({"success":true,"buffer":[],"bytes_read":0,"error":null})") << far;
  // A length far beyond memory is answered at once with what is left of the file.
  std::string huge = chunk(290, std::int64_t(1) << 62);
  EXPECT_EQ(huge, R"({"success":true,"buffer":[34,35,36,37,38,39,40,41,42,43],"bytes_read":10,"error":null})");
  const std::string invalid = R"({"success":false,"buffer":null,"bytes_read":0,"error":"无效的offset/length"})";
  EXPECT_EQ(chunk(0, 0), invalid);
  EXPECT_EQ(chunk(-1, 5), invalid);
  EXPECT_EQ(chunk(0, -5), invalid);

  // More than one reply can carry: refused with its reason, nothing reserved.
  const fs::path sparse = dir_.path() / "sparse.pdf";
  util::write_file(sparse, "");
  ASSERT_EQ(::truncate(sparse.c_str(), 300ll << 20), 0);
  std::string too_big = reply("pdfReadChunk", {{"filePath", sparse.string()}, {"offset", 0}, {"length", std::int64_t(1) << 62}});
  EXPECT_NE(too_big.find(R"("success":false,"buffer":null,"bytes_read":0,"error":"读取失败: the range holds 314572800 bytes)"),
            std::string::npos)
      << too_big;

  auto failed = [&](const std::string& p) {
    return reply("pdfReadChunk", {{"filePath", p}, {"offset", 0}, {"length", 4}});
  };
  EXPECT_EQ(failed(dir_.path().string()),
            R"j({"success":false,"buffer":null,"bytes_read":0,"error":"打开文件失败: Is a directory (os error 21)"})j");
  EXPECT_EQ(failed((dir_.path() / "none.pdf").string()),
            R"j({"success":false,"buffer":null,"bytes_read":0,"error":"打开文件失败: No such file or directory (os error 2)"})j");
  EXPECT_EQ(failed("x.pdf"),
            R"({"success":false,"buffer":null,"bytes_read":0,"error":"Forbidden: Invalid file path"})");
  EXPECT_NE(rejection("pdfReadChunk", {{"filePath", path}, {"offset", 1.5}, {"length", 1}}).find("offset"),
            std::string::npos);
}

// The largest chunk, 256 MiB of zeros (a sparse file): the reply is its text alone, two
// characters a byte, written a block at a time and sent in those pieces: about twice the bytes
// at its peak, where the bytes, their text and its copies on the way out took 7 times.
TEST_F(PdfTablesTest, TheLargestChunkCostsItsBytesAndItsTextOnce) {
  const fs::path zeros = dir_.path() / "zeros.pdf";
  util::write_file(zeros, "");
  fs::resize_file(zeros, kMaxChunkBytes);
  ipc::Request request;
  request.command = "pdfReadChunk";
  request.payload = ipc::Payload::from_json(
      {{"filePath", zeros.string()}, {"offset", 0}, {"length", kMaxChunkBytes}});
  std::size_t size = 0;
  std::string head, tail;
  const auto mib = testing::added_peak_mib([&] {
    ipc::Reply answer = app_.invoker().invoke_and_wait(std::move(request));
    ASSERT_TRUE(answer.ok);
    size = answer.body.size();
    for (std::size_t i = 0; i < answer.body.piece_count() && head.size() < 30; ++i)
      head += answer.body.piece(i).substr(0, 30 - head.size());
    for (std::size_t i = answer.body.piece_count(); i-- > 0 && tail.size() < 40;) {
      const std::string_view piece = answer.body.piece(i);
      tail = std::string(piece.substr(piece.size() - std::min(piece.size(), 40 - tail.size()))) +
             tail;
    }
  });
  std::printf("a 256 MiB chunk: %llu MiB peak, a reply of %zu bytes\n",
              static_cast<unsigned long long>(mib), size);
  EXPECT_EQ(head, "{\"success\":true,\"buffer\":[0,0,");
  EXPECT_EQ(tail, ",0],\"bytes_read\":268435456,\"error\":null}");
  EXPECT_EQ(size, 2 * static_cast<std::size_t>(kMaxChunkBytes) + 63);
  EXPECT_LT(mib, 3 * 256u);
}

TEST_F(PdfTablesTest, MarkdownConversionAnswersWithoutReadingTheFile) {
  const std::string refused =
      R"({"success":false,"outputPath":null,"error":"当前 PDF 转 Markdown 功能暂不支持 Windows"})";
  EXPECT_EQ(reply("pdfConvertToMarkdown", {{"args", {{"pdfPath", "/no/such/file.pdf"}}}}), refused);
  EXPECT_EQ(reply("pdfConvertToMarkdown",
                  {{"args", {{"pdfPath", " a.pdf "}, {"outputDir", "  "}, {"extra", 5}}}}),
            refused);
  EXPECT_EQ(reply("pdfConvertToMarkdown", {{"args", {{"pdfPath", " \n "}}}}),
            R"({"success":false,"outputPath":null,"error":"pdfPath 不能为空"})");
  EXPECT_NE(rejection("pdfConvertToMarkdown", {{"args", {{"outputDir", "/x"}}}}).find("missing field `pdfPath`"),
            std::string::npos);
  EXPECT_NE(rejection("pdfConvertToMarkdown", {{"args", {{"pdfPath", 5}}}}).find("invalid type"),
            std::string::npos);
  const std::string idle =
      R"({"success":true,"data":{"running":false,"totalPages":0,"processedPages":0,"percent":0},"error":null})";
  EXPECT_EQ(reply("pdfGetConversionProgress", Json::object()), idle);
  EXPECT_EQ(reply("pdfCancelConversion", Json::object()), R"({"success":true,"error":null})");
  EXPECT_EQ(reply("pdfGetConversionProgress", Json::object()), idle);
}

TEST_F(PdfTablesTest, CsvTextIsPagedAsAsked) {
  auto page = [&](const Json& req) { return reply("tableConverterConvertCsvText", {{"req", req}}); };
  EXPECT_EQ(page({{"csvText", "  a,b\n1,2,3\n4  "}}),
            R"({"success":true,"data":{"headers":["a","b"],"rows":[["1","2","3"],["4"]],)"
            R"("totalRows":2,"offset":0,"limit":200,"hasMore":false},"error":null})");
  EXPECT_EQ(page({{"csvText", "h\n\"x,\"\"y\"\"\nz\"\n\n, sp"}, {"limit", 0}, {"offset", -3}}),
            R"({"success":true,"data":{"headers":["h"],"rows":[["x,\"y\"\nz"]],)"
            R"("totalRows":2,"offset":0,"limit":1,"hasMore":true},"error":null})");
  EXPECT_EQ(page({{"csvText", "h\n1"}, {"limit", -5}, {"offset", nullptr}}).find(R"("limit":200)") != std::string::npos, true);
  EXPECT_EQ(page({{"csvText", " \n\t "}}), R"({"success":false,"data":null,"error":"csvText 不能为空"})");
  EXPECT_NE(rejection("tableConverterConvertCsvText", {{"req", {{"csvText", "a"}, {"limit", 2.5}}}})
                .find("invalid type: floating point `2.5`, expected i64"),
            std::string::npos);

  std::string csv = "n\n";
  for (int i = 0; i < 450; ++i) csv += std::to_string(i) + "\n";
  struct Case {
    int offset;
    std::size_t rows;
    const char* first;
    bool more;
  };
  for (const Case& c : {Case{200, 200, "200", true}, Case{400, 50, "400", false}, Case{500, 0, "", false}}) {
    SCOPED_TRACE(c.offset);
    auto r = app_.invoke("tableConverterConvertCsvText", {{"req", {{"csvText", csv}, {"offset", c.offset}}}});
    ASSERT_TRUE(r.ok);
    const Json& data = r.value["data"];
    EXPECT_EQ(data["rows"].size(), c.rows);
    if (c.rows) {
      EXPECT_EQ(data["rows"][0][0], c.first);
    }
    EXPECT_EQ(data["totalRows"], 450);
    EXPECT_EQ(data["hasMore"], c.more);
  }
  EXPECT_EQ(reply("tableConverterConvertCsvText", {{"req", {{"csvText", "a\xFF"}}}}).rfind(R"({"success":false,"data":null,"error":"读取 CSV 表头失败: )", 0), 0u);
}

TEST_F(PdfTablesTest, JsonTextAndFilesBecomeTables) {
  EXPECT_EQ(reply("tableConverterConvertJsonText",
                  {{"req", {{"jsonText", R"( [{"a":1},{"b":{"c":true}},{"a":null,"d":[1,"x"]}] )"}}}}),
            R"({"success":true,"data":{"headers":["a","b.c","d"],"rows":[["1",null,null],[null,"true",null],)"
            R"([null,null,"[1,\"x\"]"]],"totalRows":3,"offset":0,"limit":200,"hasMore":false},"error":null})");
  EXPECT_EQ(reply("tableConverterConvertJsonText", {{"req", {{"jsonText", "{oops"}}}}),
            R"({"success":false,"data":null,"error":"JSON 解析失败: key must be a string at line 1 column 2"})");
  EXPECT_EQ(reply("tableConverterConvertJsonText", {{"req", {{"jsonText", "  "}}}}),
            R"({"success":false,"data":null,"error":"jsonText 不能为空"})");

  const std::string csv = file("T.CSV", "\xEF\xBB\xBFname,n\nAnn,1\n");
  EXPECT_EQ(reply("tableConverterConvertFile", {{"req", {{"filePath", csv}}}}),
            R"({"success":true,"data":{"headers":["name","n"],"rows":[["Ann","1"]],"totalRows":1,)"
            R"("offset":0,"limit":200,"hasMore":false},"error":null})");
  // A read is of the file named: "r.csv " is its own file (no .csv name, so read as JSON), never
  // "r.csv".
  const std::string twin_rows = file("r.csv ", R"([{"name":"Twin","n":"2"}])");
  file("r.csv", "name,n\nAnn,1\n");
  EXPECT_EQ(reply("tableConverterConvertFile", {{"req", {{"filePath", twin_rows}}}}),
            R"({"success":true,"data":{"headers":["name","n"],"rows":[["Twin","2"]],"totalRows":1,)"
            R"("offset":0,"limit":200,"hasMore":false},"error":null})");
  for (const std::string& twin : {"  " + csv, csv + "\t", csv + "\n"})
    EXPECT_NE(reply("tableConverterConvertFile", {{"req", {{"filePath", twin}}}}).find(
                  R"("success":false)"),
              std::string::npos)
        << twin;
  const std::string txt = file("t.txt", "name,n\n");
  EXPECT_EQ(reply("tableConverterConvertFile", {{"req", {{"filePath", txt}}}}).rfind(R"({"success":false,"data":null,"error":"JSON 解析失败: )", 0), 0u);
  EXPECT_EQ(reply("tableConverterConvertFile", {{"req", {{"filePath", " "}}}}),
            R"({"success":false,"data":null,"error":"filePath 不能为空"})");
}

// Keys of 16 bytes that share one whole std::hash<std::string> value: libstdc++ hashes with
// its _Hash_bytes (seed 0xc70f6907), whose every step can be undone, so for any first block of
// eight bytes the second that ends on a chosen state can be solved for. Only keys whose bytes
// are 0x01-0x7f (valid text) are kept.
std::vector<std::string> keys_of_one_standard_hash(std::size_t count) {
  constexpr std::uint64_t mul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
  std::uint64_t inverse = mul;
  for (int i = 0; i < 6; ++i) inverse *= 2 - mul * inverse;
  auto shift_mix = [](std::uint64_t v) { return v ^ (v >> 47); };  // its own inverse
  const std::uint64_t start = 0xc70f6907ull ^ (16 * mul);
  const std::uint64_t goal = 0x0123456789abcdefull;  // the state after the second block
  std::vector<std::string> keys;
  for (std::uint64_t n = 0; keys.size() < count; ++n) {
    char first[8];
    std::uint64_t rest = n;
    for (char& c : first) {
      c = static_cast<char>('a' + rest % 26);
      rest /= 26;
    }
    std::uint64_t block;
    std::memcpy(&block, first, 8);
    const std::uint64_t after_first = (start ^ (shift_mix(block * mul) * mul)) * mul;
    const std::uint64_t wanted = after_first ^ (goal * inverse);
    const std::uint64_t second = shift_mix(wanted * inverse) * inverse;
    char bytes[8];
    std::memcpy(bytes, &second, 8);
    if (std::any_of(bytes, bytes + 8, [](char c) { return c <= 0; })) continue;
    keys.push_back(std::string(first, 8) + std::string(bytes, 8));
  }
  return keys;
}

// A table of columns named by the document: keys chosen so that std::hash puts them all in one
// bucket cost no more than as many random keys (without a seeded hash, 20k of them took 18
// times as long, and 100k 200 times). Timed best of three, in turns, as one test's ratio.
// A package whose workbook part is stored as a symbolic link (the table library's
// fixtures/make_link_packages.py) is refused with the part's name, and the commands answer on.
TEST_F(PdfTablesTest, AWorkbookPartThatIsALinkIsRefusedAndTheConverterAnswersOn) {
  const fs::path fixtures = HALCYRA_TABLE_FIXTURES;
  for (const char* name : {"link-workbook.xlsx", "link-workbook.xlsb"}) {
    SCOPED_TRACE(name);
    const std::string path = file(name, util::read_file(fixtures / name));
    const std::string part = std::string("xl/workbook.") +
                             (fs::path(name).extension() == ".xlsx" ? "xml" : "bin");
    EXPECT_EQ(reply("tableConverterConvertFile", {{"req", {{"filePath", path}}}}),
              R"({"success":false,"data":null,"error":"打开 Excel 失败: Zip error: )" + part +
                  R"( is not a regular file in the package"})");
    const std::string csv = file("after.csv", "a\n1\n");
    EXPECT_EQ(reply("tableConverterConvertFile", {{"req", {{"filePath", csv}}}}),
              R"({"success":true,"data":{"headers":["a"],"rows":[["1"]],"totalRows":1,)"
              R"("offset":0,"limit":200,"hasMore":false},"error":null})");
  }
}

TEST_F(PdfTablesTest, ColumnsNamedToCollideCostWhatRandomNamesCost) {
  constexpr std::size_t kKeys = 20000;
  const std::vector<std::string> colliding = keys_of_one_standard_hash(kKeys);
  const std::size_t one_hash = std::hash<std::string>{}(colliding[0]);
  for (const std::string& key : colliding) ASSERT_EQ(std::hash<std::string>{}(key), one_hash);
  std::mt19937_64 random(7);
  std::vector<std::string> spread;
  for (std::size_t i = 0; i < kKeys; ++i) {
    std::string key(16, 'a');
    for (char& c : key) c = static_cast<char>(1 + random() % 127);
    spread.push_back(std::move(key));
  }
  // Two records of every key, the text written out directly.
  auto document = [](const std::vector<std::string>& keys) {
    std::string record = "{";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i) record += ',';
      json::write_string(record, keys[i]);
      record += ':' + std::to_string(i);
    }
    record += '}';
    return "[" + record + "," + record + "]";
  };
  const std::string texts[2] = {document(colliding), document(spread)};
  double best[2] = {1e9, 1e9};
  for (int round = 0; round < 3; ++round) {
    for (int which = 0; which < 2; ++which) {
      for (const char* command : {"tableConverterConvertJsonText", "tableConverterJsonTextToCsv"}) {
        auto started = std::chrono::steady_clock::now();
        auto r = app_.invoke(command, {{"req", {{"jsonText", texts[which]}}}});
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.value["success"], true) << command;
        if (std::string(command) == "tableConverterConvertJsonText") {
          EXPECT_EQ(r.value["data"]["headers"].size(), kKeys);
          best[which] = std::min(best[which], seconds);
        }
      }
    }
  }
  EXPECT_LE(best[0], 3 * best[1] + 0.05)
      << "colliding " << best[0] << " s, random " << best[1] << " s";
}

TEST_F(PdfTablesTest, CsvTextFromTablesAndJson) {
  auto csv = [&](const char* command, const Json& req) { return reply(command, {{"req", req}}); };
  Json table = {{"headers", {"a", "b"}}, {"rows", Json::array({Json::array({"1", "2"}), Json::array({"x", nullptr}), Json::array({" q", "c,\"d\"\n"})})},
                {"totalRows", 5}, {"offset", 2}, {"limit", 1}};
  EXPECT_EQ(csv("tableConverterTableJsonToCsv", {{"table", table}}),
            R"({"success":true,"csvText":"a,b\n1,2\nx,\n q,\"c,\"\"d\"\"\n\"\n","error":null})");
  table["rows"] = Json::array({Json::array({"1", "2", "3"})});
  EXPECT_EQ(csv("tableConverterTableJsonToCsv", {{"table", table}}),
            R"({"success":false,"csvText":null,"error":"写 CSV 行失败: found record with 3 fields, but the previous record has 2 fields"})");
  EXPECT_EQ(csv("tableConverterTableJsonToCsv", {{"table", nullptr}}),
            R"({"success":false,"csvText":null,"error":"解析 TableData 失败: invalid type: null, expected struct TableData"})");
  EXPECT_NE(rejection("tableConverterTableJsonToCsv", {{"req", Json::object()}}).find("missing field `table`"),
            std::string::npos);
  EXPECT_EQ(csv("tableConverterJsonTextToCsv", {{"jsonText", "[]"}}),
            R"({"success":true,"csvText":"\"\"\n","error":null})");
  EXPECT_EQ(csv("tableConverterJsonTextToCsv", {{"jsonText", R"({"headers":["a","b"],"rows":[["1"]]})"}}).rfind(R"({"success":false,"csvText":null,"error":"写 CSV 行失败: )", 0),
            0u);
  std::string many = "[";
  for (int i = 0; i < 300; ++i) many += (i ? "," : "") + std::to_string(i);
  many += "]";
  auto r = app_.invoke("tableConverterJsonTextToCsv", {{"req", {{"jsonText", many}}}});
  ASSERT_TRUE(r.ok);
  const std::string all = r.value["csvText"].get<std::string>();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 301);
}

TEST_F(PdfTablesTest, ChartOptionsSumValuesPerLabel) {
  auto chart = [&](const std::string& csv, const std::string& type, const std::string& x = "k",
                   const std::string& y = "v") {
    return reply("tableConverterCsvTextToChartOption",
                 {{"req", {{"csvText", csv}, {"chartType", type}, {"xColumn", x}, {"yColumn", y}}}});
  };
  const std::string rows = "k,v\nA,1\nB,2\nA,3\n";
  EXPECT_EQ(chart(rows, " Rect "),
            R"({"success":true,"option":{"tooltip":{"trigger":"axis"},"xAxis":{"type":"category","data":["A","B"]},)"
            R"("yAxis":{"type":"value"},"series":[{"type":"bar","data":[4.0,2.0]}]},"error":null})");
  EXPECT_EQ(chart(rows, "LINE").find(R"("series":[{"type":"line","data":[4.0,2.0]}])") != std::string::npos, true);
  EXPECT_EQ(chart(rows, "PIE"),
            R"({"success":true,"option":{"tooltip":{"trigger":"item"},"series":[{"type":"pie","radius":"65%",)"
            R"("data":[{"name":"A","value":4.0},{"name":"B","value":2.0}]}]},"error":null})");
  EXPECT_EQ(chart("k,v\n9,1\n10,1\na,1\nB,1\n", "bar").find(R"("data":["10","9","B","a"])") != std::string::npos, true);
  EXPECT_EQ(chart("k,v\n\"x,y\",\"1,234.5\"\nz,5%\nz,-\nz,N/A\nz,\nz\n w ,nan\nbig,1e999\n", "bar"),
            R"({"success":true,"option":{"tooltip":{"trigger":"axis"},"xAxis":{"type":"category","data":["big","w","x,y"]},)"
            R"("yAxis":{"type":"value"},"series":[{"type":"bar","data":[null,null,1234.5]}]},"error":null})");
  EXPECT_EQ(chart("k,v\n", "pie"),
            R"({"success":true,"option":{"tooltip":{"trigger":"item"},"series":[{"type":"pie","radius":"65%","data":[]}]},"error":null})");
  const std::pair<std::string, std::string> refusals[] = {
      {chart(" \n\u3000", "nope", "", ""), "csvText 不能为空"},
      {chart(rows, " column "), "不支持的 chartType:  column "},
      {chart(rows, "bar", " "), "xColumn 不能为空"},
      {chart(rows, "bar", "k", ""), "yColumn 不能为空"},
      {chart(rows, "bar", "x", "y"), "xColumn 不存在: x"},
      {chart(rows, "bar", " k ", "y"), "yColumn 不存在: y"},
      {chart("k, v\nA,1\n", "bar", "k", "v"), "yColumn 不存在: v"},
  };
  for (const auto& [got, text] : refusals)
    EXPECT_EQ(got, R"({"success":false,"option":null,"error":")" + text + "\"}");
}

TEST_F(PdfTablesTest, TablesAreSavedAsCsvJsonAndXlsx) {
  Json table = {{"headers", {"a.b", "a.c", "d"}},
                {"rows", {{"x", nullptr, "z"}, {nullptr, "2", "42"}}}};
  auto save = [&](const std::string& path, const std::string& format, const Json& t) {
    return reply("tableConverterSaveFile",
                 {{"req", {{"filePath", path}, {"format", format}, {"table", t}}}});
  };
  const std::string ok = R"({"success":true,"error":null})";
  const std::string csv_path = (dir_.path() / "t.csv").string();
  EXPECT_EQ(save(csv_path, "CSV", table), ok);
  auto text = app_.invoke("tableConverterTableJsonToCsv", {{"req", {{"table", table}}}});
  EXPECT_EQ(util::read_file(csv_path), text.value["csvText"].get<std::string>());

  const std::string json_path = (dir_.path() / "t.json").string();
  EXPECT_EQ(save(json_path, "json", table), ok);
  EXPECT_EQ(util::read_file(json_path),
            "[\n  {\n    \"a\": {\n      \"b\": \"x\"\n    },\n    \"d\": \"z\"\n  },\n  {\n    \"a\": {\n"
            "      \"c\": \"2\"\n    },\n    \"d\": \"42\"\n  }\n]\n");
  EXPECT_EQ(save(json_path, "json", {{"headers", {"a"}}, {"rows", Json::array()}}), ok);
  EXPECT_EQ(util::read_file(json_path), "[]\n");

  const std::string xlsx_path = (dir_.path() / "t.xlsx").string();
  EXPECT_EQ(save(xlsx_path, " XLSX ", table), ok);
  EXPECT_EQ(save(xlsx_path, "xlsx", table), ok);  // replaced
  EXPECT_EQ(reply("tableConverterConvertFile", {{"req", {{"filePath", xlsx_path}}}}),
            R"({"success":true,"data":{"headers":["a.b","a.c","d"],"rows":[["x",null,"z"],[null,"2","42"]],)"
            R"("totalRows":2,"offset":0,"limit":200,"hasMore":false},"error":null})");

  const std::string missing_folder = (dir_.path() / "no" / "t").string();
  const std::pair<std::string, std::string> refusals[] = {
      {save(" ", " ", table), "filePath 不能为空"},
      {save(csv_path, " ", table), "format 不能为空"},
      {save(csv_path, "Xls", table), "不支持保存为 .xls（只支持 .xlsx）"},
      {save(csv_path, "TXT", table), "不支持的 format: txt"},
      {save(csv_path, "csv", nullptr), "解析 TableData 失败: invalid type: null, expected struct TableData"},
      {save(csv_path, "csv", {{"headers", {"a"}}}), "解析 TableData 失败: missing field `rows`"},
      {save(csv_path, "csv", {{"headers", {"a"}}, {"rows", {{5}}}}),
       "解析 TableData 失败: invalid type: integer `5`, expected a string"},
      {save(csv_path, "csv", {{"headers", {"a"}}, {"rows", Json::array({Json::array({"1", "2"})})}}),
       "写 CSV 行失败: found record with 2 fields, but the previous record has 1 fields"},
      {save(missing_folder + ".csv", "csv", table), "写入文件失败: No such file or directory (os error 2)"},
      {save(missing_folder + ".json", "json", table), "写入文件失败: No such file or directory (os error 2)"},
      {save(missing_folder + ".xlsx", "xlsx", table), "保存 xlsx 失败: No such file or directory (os error 2)"},
      {save(xlsx_path, "xlsx", {{"headers", {"a"}}, {"rows", {{std::string(32768, 'x')}}}}),
       "写入单元格失败: String exceeds Excel's limit of 32,767 characters."},
  };
  for (const auto& [got, text] : refusals)
    EXPECT_EQ(got, R"({"success":false,"error":")" + text + "\"}");
  EXPECT_FALSE(fs::exists(dir_.path() / "no"));
  EXPECT_EQ(util::read_file(csv_path), text.value["csvText"].get<std::string>());  // untouched
  EXPECT_NE(rejection("tableConverterSaveFile", {{"req", {{"filePath", csv_path}, {"format", "csv"}}}}).find("missing field `table`"),
            std::string::npos);
}

// A save lands on the name given: "t.csv ", "t.json\t" and "t.xlsx\n" are files of their own,
// and the files of the plain names stay as they were, byte for byte.
TEST_F(PdfTablesTest, ASaveToATwinNameLeavesThePlainNameAlone) {
  const Json table = {{"headers", {"a"}}, {"rows", {{"new"}}}};
  const std::string ok = R"({"success":true,"error":null})";
  struct Twin {
    std::string plain, twin, format;
  };
  for (const Twin& c : {Twin{"t.csv", "t.csv ", "csv"}, Twin{"t.json", "t.json\t", "json"},
                        Twin{"t.xlsx", "t.xlsx\n", "xlsx"}, Twin{"u.csv", " u.csv", "csv"}}) {
    SCOPED_TRACE(c.twin);
    const std::string before = "kept " + c.plain;
    const std::string plain = file(c.plain, before);
    const std::string twin = (dir_.path() / c.twin).string();
    EXPECT_EQ(reply("tableConverterSaveFile",
                    {{"req", {{"filePath", twin}, {"format", c.format}, {"table", table}}}}),
              ok);
    EXPECT_EQ(util::read_file(plain), before);
    EXPECT_TRUE(fs::is_regular_file(twin));
    EXPECT_GT(fs::file_size(twin), 0u);
  }
  EXPECT_EQ(reply("tableConverterSaveFile",
                  {{"req", {{"filePath", " \t\n"}, {"format", "csv"}, {"table", table}}}}),
            R"({"success":false,"error":"filePath 不能为空"})");
}

}  // namespace
}  // namespace halcyra::pdf_tables
