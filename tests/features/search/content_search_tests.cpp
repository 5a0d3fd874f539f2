#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "features/search/work.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/test_support.hpp"
#include "util/error.hpp"

namespace halcyra::search {
namespace {

namespace fs = std::filesystem;
using namespace halcyra::testing;

class ContentSearch : public ::testing::Test {
 protected:
  void SetUp() override { root_ = t_.data_dir() / "proj"; }
  json::Json search(json::Json req) {
    if (!req.contains("searchPath")) req["searchPath"] = root_.string();
    auto r = t_.invoke("fileSearchSearchContent", {{"req", req}});
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  }
  json::Json replace(json::Json req) {
    if (!req.contains("searchPath")) req["searchPath"] = root_.string();
    auto r = t_.invoke("fileSearchReplaceContent", {{"req", req}});
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  }
  TestApp t_{false};
  fs::path root_;
};

// Hits' text written straight is the text their records write, whatever the hits hold.
TEST(ContentHitText, IsTheTextOfItsRecord) {
  auto hit = [](std::string name, std::string content, std::int64_t line,
                std::optional<std::int64_t> column) {
    FileSearchContentHit h;
    h.file_name = name;
    h.file_path = "/root/dir/" + name;
    h.relative_path = "dir/" + name;
    h.directory = "dir";
    h.line_number = line;
    h.line_content = std::move(content);
    h.match_column = column;
    return h;
  };
  const FileSearchContentHit cases[] = {
      hit("a.txt", "plain text", 1, 0),
      hit("no column.txt", "", 0, std::nullopt),
      hit("q\"uote\\.h", "tab\tcr\rnl\n\x01\x1f\x7f \"x\" \\ /", 42, 7),
      hit("中文.md", "搜索 ünïcödé 😀 \u2028\u2029", 9223372036854775807LL, 123456789012LL),
      hit("-.txt", "x", -1, -5),
  };
  for (const FileSearchContentHit& c : cases) {
    SCOPED_TRACE(c.file_name);
    std::vector<FileSearchContentHit> one = {c};
    EXPECT_EQ(json::dump(content_hits_json(one)), json::dump(json::encode(one)));
  }
  std::vector<FileSearchContentHit> all(std::begin(cases), std::end(cases));
  EXPECT_EQ(json::dump(content_hits_json(all)), json::dump(json::encode(all)));
  EXPECT_EQ(json::dump(content_hits_json({})), "[]");
}

TEST_F(ContentSearch, HitsCarryZeroBasedColumnsAndKeepCarriageReturns) {
  write_file(root_ / "src/util/a.rs", "let foo = 1;\r\nxx Foo FOO foo\r\n");
  write_file(root_ / "top.txt", "foo\n");
  write_file(root_ / "node_modules/m/i.js", "foo\n");
  write_file(root_ / "x/build/b.txt", "foo\n");
  write_file(root_ / ".hidden", "foo\n");
  write_file(root_ / "ignored.log", "foo\n");
  write_file(root_ / ".gitignore", "ignored.log\n");
  auto r = search({{"query", " foo "}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["query"], "foo");
  std::vector<std::string> files;
  for (const auto& h : r["results"]) files.push_back(h["relativePath"]);
  EXPECT_EQ(files, (std::vector<std::string>{".hidden", "ignored.log", "src/util/a.rs",
                                             "src/util/a.rs", "top.txt"}));
  const auto& second_line = r["results"][3];
  EXPECT_EQ(second_line["lineNumber"], 2);
  EXPECT_EQ(second_line["lineContent"], "xx Foo FOO foo\r");
  EXPECT_EQ(second_line["matchColumn"], 3);
  EXPECT_EQ(second_line["directory"], "src/util");
  EXPECT_EQ(second_line["fileName"], "a.rs");
  EXPECT_EQ(second_line["filePath"], root_.string() + "/./src/util/a.rs");
  EXPECT_EQ(r["results"][4]["directory"], "");
}

// ripgrep's lines are read in place when they have its own form and through a JSON tree when
// they do not (here a control character, which it writes as a Unicode escape); both give the
// same hit, and a file's hits after the first take the same place.
TEST_F(ContentSearch, EscapedTextsAndEveryFormOfLineGiveTheirHits) {
  write_file(root_ / "d/q\"t.txt", "a \"foo\" \\ b\tc\nfoo/\n");
  write_file(root_ / "d/ctl.txt", "\x01" "foo\n");
  auto r = search({{"query", "foo"}});
  ASSERT_EQ(r["success"], true) << r.dump();
  ASSERT_EQ(r["results"].size(), 3u) << r.dump();
  struct Expected {
    const char* name;
    int line;
    const char* content;
    int column;
  };
  const Expected expected[] = {{"ctl.txt", 1, "\x01" "foo", 1},
                               {"q\"t.txt", 1, "a \"foo\" \\ b\tc", 3},
                               {"q\"t.txt", 2, "foo/", 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& hit = r["results"][i];
    const Expected& e = expected[i];
    EXPECT_EQ(hit["fileName"], e.name) << hit.dump();
    EXPECT_EQ(hit["relativePath"], std::string("d/") + e.name) << hit.dump();
    EXPECT_EQ(hit["filePath"], root_.string() + "/./d/" + e.name) << hit.dump();
    EXPECT_EQ(hit["directory"], "d") << hit.dump();
    EXPECT_EQ(hit["lineNumber"], e.line) << hit.dump();
    EXPECT_EQ(hit["lineContent"], e.content) << hit.dump();
    EXPECT_EQ(hit["matchColumn"], e.column) << hit.dump();
  }
}

TEST_F(ContentSearch, OptionsAndPatternsReachRipgrep) {
  write_file(root_ / "a.txt", "a.c\nabc\nFoo\nfoo\n--flag here\nvalid id\n");
  write_file(root_ / "b.min.js", "abc\n");
  write_file(root_ / "logs/c.txt", "abc\n");
  auto count = [&](json::Json req) { return search(std::move(req))["totalFound"].get<int>(); };
  EXPECT_EQ(count({{"query", "a.c"}}), 1);
  EXPECT_EQ(count({{"query", "a.c"}, {"useRegex", true}}), 4);
  EXPECT_EQ(count({{"query", "Foo"}, {"caseSensitive", true}}), 1);
  EXPECT_EQ(count({{"query", "--flag"}}), 1);
  EXPECT_EQ(count({{"query", "id"}, {"wholeWord", true}}), 1);
  EXPECT_EQ(count({{"query", "abc"}, {"filesToExclude", "logs, *.min.js"}}), 1);
  EXPECT_EQ(count({{"query", "abc"}, {"filesToInclude", "*.js"}}), 1);
  EXPECT_EQ(count({{"query", "abc"}, {"maxResults", 0}}), 1);
  EXPECT_EQ(count({{"query", "nothing-like-this"}}), 0);
  auto bad = search({{"query", "("}, {"useRegex", true}});
  EXPECT_EQ(bad["success"], false);
  EXPECT_EQ(bad["error"].get<std::string>().rfind("ripgrep 搜索失败: ", 0), 0u) << bad.dump();
  auto blank = search({{"query", " "}});
  EXPECT_EQ(blank["error"], "搜索内容不能为空");
  EXPECT_EQ(blank["query"], " ");
  EXPECT_EQ(blank["searchPath"], root_.string());
}

// What the exclusions leave out, at every depth, with and without inclusions: a named entry and
// everything below it, and nothing whose name only contains the excluded one.
TEST_F(ContentSearch, ExclusionsLeaveOutNamedEntriesAndAllBelowThem) {
  for (const char* file :
       {"node_modules/a.txt", "p/node_modules/q/a.txt", "p/.git/a.txt", "p/dist", "x/y/build/z/a.txt",
        "build/a.txt", "rebuild/a.txt", "builds/a.txt", "p/build.txt", "my_dist/a.txt",
        "logs/a.txt", "p/logs/a.txt", "p/logs.txt", "src/gen/a.txt", "p/src/gen/a.txt",
        "p/src/general/a.txt", "a.min.js", "p/a.js"})
    write_file(root_ / file, "needle\n");
  struct Case {
    const char* include;
    const char* exclude;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"", "",
       {"a.min.js", "builds/a.txt", "logs/a.txt", "my_dist/a.txt", "p/a.js", "p/build.txt",
        "p/logs.txt", "p/logs/a.txt", "p/src/gen/a.txt", "p/src/general/a.txt", "rebuild/a.txt",
        "src/gen/a.txt"}},
      {"", "logs, src/gen, *.min.js",
       {"builds/a.txt", "my_dist/a.txt", "p/a.js", "p/build.txt", "p/logs.txt",
        "p/src/general/a.txt", "rebuild/a.txt"}},
      {"*.txt", "logs",
       {"builds/a.txt", "my_dist/a.txt", "p/build.txt", "p/logs.txt", "p/src/gen/a.txt",
        "p/src/general/a.txt", "rebuild/a.txt", "src/gen/a.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.include) + " | " + c.exclude);
    auto r = search({{"query", "needle"}, {"filesToInclude", c.include}, {"filesToExclude", c.exclude}});
    ASSERT_EQ(r["success"], true) << r.dump();
    std::vector<std::string> found;
    for (const auto& h : r["results"]) found.push_back(h["relativePath"]);
    EXPECT_EQ(found, c.found);
  }
}

TEST_F(ContentSearch, LiteralReplaceInsertsDollarTextsUnchanged) {
  write_file(root_ / "a.txt", "price = 5\nno match\nprice price\nlast price");
  auto r = replace({{"searchQuery", " price "}, {"replaceQuery", "$$5 $1"}});
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["message"], "成功替换 1 个文件中的 3 处内容");
  EXPECT_EQ(r["results"][0]["modifiedLines"], json::Json::array({1, 3, 4}));
  EXPECT_EQ(read_file(root_ / "a.txt"), "$$5 $1 = 5\nno match\n$$5 $1 $$5 $1\nlast $$5 $1");
}

TEST_F(ContentSearch, RegexReplaceExpandsGroupReferences) {
  write_file(root_ / "a/b.txt", "key=value\r\nx=y other=thing\r\n");
  write_file(root_ / "a-c.txt", "cost=10\n");
  auto r =
      replace({{"searchQuery", "(\\w+)=(\\w+)"}, {"replaceQuery", "$2=$1 $$"}, {"useRegex", true}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["totalFiles"], 2);
  // Paths compare component by component: a/b.txt before a-c.txt.
  EXPECT_EQ(r["results"][0]["fileName"], "b.txt");
  EXPECT_EQ(read_file(root_ / "a/b.txt"), "value=key $\r\ny=x $ thing=other $\r\n");
  EXPECT_EQ(read_file(root_ / "a-c.txt"), "10=cost $\n");
}

TEST_F(ContentSearch, UnchangedFilesAreNotWrittenAndNothingFoundIsASuccess) {
  write_file(root_ / "same.txt", "Foo foo\n");
  ::chmod((root_ / "same.txt").c_str(), 0640);
  struct stat before {};
  ::stat((root_ / "same.txt").c_str(), &before);
  auto same = replace({{"searchQuery", "foo"}, {"replaceQuery", "foo"}, {"caseSensitive", true}});
  EXPECT_EQ(same["results"][0]["replacements"], 0);
  EXPECT_EQ(same["results"][0]["modifiedLines"], json::Json::array());
  EXPECT_EQ(same["message"], "成功替换 1 个文件中的 0 处内容");
  auto folded = replace({{"searchQuery", "FOO"}, {"replaceQuery", "bar"}});
  EXPECT_EQ(read_file(root_ / "same.txt"), "bar bar\n");
  struct stat after {};
  ::stat((root_ / "same.txt").c_str(), &after);
  EXPECT_EQ(after.st_mode & 07777, 0640u);  // the rewrite keeps the file's permissions
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()),
            1);  // no temp files
  auto none = replace({{"searchQuery", "zzz"}});
  EXPECT_EQ(
      none.dump(),
      R"({"success":true,"error":null,"message":"没有找到匹配的内容","totalFiles":0,"totalReplacements":0,"results":[]})");
  EXPECT_EQ(replace({{"searchQuery", ""}})["error"], "搜索内容不能为空");
}

TEST(Replace, AFailedWriteLeavesTheFileWhole) {
  TempDir dir;
  fs::path root = dir.path() / "proj";
  std::string big;
  for (int i = 0; i < 2000; ++i) big += "old text\n";
  write_file(root / "big.txt", big);
  write_file(root / "small.txt", "old text\n");
  // A file-size limit makes the rewrite of the big file fail part-way.
  std::string text = run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ContentSearchOptions options;
    options.text = "old";
    options.limit = 5000;
    ReplaceOutcome outcome;
    try {
      outcome = replace_in_search_hits(
          root, options, "new", {TEST_RESOURCE_DIR, std::nullopt, std::nullopt, std::nullopt});
    } catch (const util::Error& e) {
      return std::string(e.what());
    }
    std::string out;
    for (const auto& r : outcome.results) out += r.file_name + ":" + r.error.value_or("ok") + ";";
    return out;
  });
  EXPECT_EQ(text, "big.txt:写入文件失败: File too large (os error 27);small.txt:ok;");
  EXPECT_EQ(read_file(root / "big.txt"), big);
  EXPECT_EQ(read_file(root / "small.txt"), "new text\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 2);
}


// The process's children still present (zombies included).
std::vector<std::string> own_children() {
  std::vector<std::string> out;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    if (parent == self) out.push_back(stat.substr(0, close + 1));
  }
  return out;
}

// The process's children still present once there was a while (bounded) to reap the
// killed ones: a stopped ripgrep is reaped after the answer, not before it.
std::vector<std::string> children_left_after_reaping() {
  std::vector<std::string> left = own_children();
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !left.empty() && std::chrono::steady_clock::now() < until; left = own_children())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return left;
}

// The peak resident size since the last reset, in bytes.
long peak_resident() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  return -1;
}

TEST_F(ContentSearch, AMillionMatchesAnswerTheFirstResultsInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident sizes mean nothing under AddressSanitizer (shadow memory, quarantine)";
#endif
  std::string lines;
  for (int i = 0; i < 1'000'000; ++i) lines += "needle " + std::to_string(i) + "\n";
  write_file(root_ / "big.txt", lines);
  lines.clear();
  lines.shrink_to_fit();
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // the peak starts again from the present size
  }
  const long before = peak_resident();
  auto r = search({{"query", "needle"}, {"maxResults", 250}});
  const long peak = peak_resident();
  ASSERT_EQ(r["success"], true) << r.dump().substr(0, 500);
  EXPECT_EQ(r["totalFound"], 250);
  EXPECT_EQ(r["results"].size(), 250u);
  // ripgrep's JSON for a million matches is some 300 MB: none of it is held.
  EXPECT_LT(peak, 100L << 20) << "before the search: " << before;
  std::vector<std::string> left = children_left_after_reaping();  // ripgrep stopped and reaped
  EXPECT_TRUE(left.empty()) << left.front();
  // The default answer is the first 100.
  EXPECT_EQ(search({{"query", "needle"}})["totalFound"], 100);
}

TEST_F(ContentSearch, AMatcherFailureFailsTheReplaceAndWritesNothing) {
  // ripgrep's own engine finds the "!" lines; the backtracking engine of the replace hits
  // its match limit on them. Half a replace is no success.
  std::string text;
  for (int i = 0; i < 7; ++i) text += std::string(28, 'a') + "!\n";
  write_file(root_ / "a.txt", text);
  write_file(root_ / "b.txt", "!\n");
  auto r = replace({{"searchQuery", "(a+)+b|!"}, {"replaceQuery", "?"}, {"useRegex", true}});
  EXPECT_EQ(r["success"], false) << r.dump();
  EXPECT_EQ(r["error"], "正则表达式匹配失败: regex match failed: match limit exceeded");
  EXPECT_EQ(read_file(root_ / "a.txt"), text);
  EXPECT_EQ(read_file(root_ / "b.txt"), "!\n");
}

}  // namespace
}  // namespace halcyra::search
