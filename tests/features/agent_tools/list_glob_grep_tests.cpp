#include <gtest/gtest.h>

#include <map>
#include <tuple>
#include <sys/time.h>

#include <thread>

#include "features/agent_tools/glob_tool.hpp"
#include "features/agent_tools/grep_tool.hpp"
#include "features/agent_tools/list_dir_tool.hpp"
#include "json/json.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::agent_tools {
namespace {

namespace fs = std::filesystem;
using namespace halcyra::testing;
using namespace std::string_literals;

void set_mtime(const fs::path& path, long seconds) {
  timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimes(path.c_str(), times);
}

TEST(ListDir, SizeTexts) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {{0, "0 bytes"},       {1, "1.0 bytes"},         {1023, "1023.0 bytes"},
                        {1024, "1.0 KB"},     {1280, "1.2 KB"},         {1536, "1.5 KB"},
                        {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},
                        {1099511627776ULL, "1024.0 GB"}};
  for (const auto& c : cases) EXPECT_EQ(format_file_size(c.bytes), c.text) << c.bytes;
}

TEST(ListDir, ShowsDevelopmentFilesAndFolders) {
  TempDir dir;
  const fs::path& root = dir.path();
  fs::create_directories(root / "src/inner");
  write_file(root / "src/a.md", "");
  write_file(root / "src/.hidden", "");
  fs::create_directories(root / "src/node_modules");
  for (int i = 0; i < 5; ++i) write_file(root / "src/node_modules" / std::to_string(i), "");
  fs::create_directories(root / ".github");
  fs::create_directories(root / ".vscode");
  fs::create_directories(root / "node_modules");
  fs::create_directories(root / "Node_Modules");
  write_file(root / "main.py", std::string(1536, 'x'));
  write_file(root / "MAIN.PY", "");
  write_file(root / ".env", "");
  write_file(root / ".npmrc", "");
  write_file(root / "README.md", "");
  write_file(root / "makefile", "");
  write_file(root / "zeta_is_a_rather_long_name.rs", "");
  auto result = list_dir_core(root.string(), std::nullopt);
  ASSERT_TRUE(result.success) << result.message;
  std::string w(32 - 0, ' ');
  auto line = [](std::string name, const char* kind, std::string detail) {
    name.resize(31, ' ');
    std::string k(kind);
    k.resize(10, ' ');
    return name + " " + k + " " + detail + "\n";
  };
  EXPECT_EQ(result.data, line(".github/", "directory", "0 children") +
                             line("Node_Modules/", "directory", "0 children") +
                             line("src/", "directory", "2 children") +
                             line(".env", "file", "0 bytes") + line("MAIN.PY", "file", "0 bytes") +
                             line("main.py", "file", "1.5 KB") +
                             line("zeta_is_a_rather_long_name.rs", "file", "0 bytes"));
  EXPECT_EQ(list_dir_core(root.string(), std::string("/")).data, result.data);
  EXPECT_EQ(list_dir_core("   ", root.string()).message,
            "查询失败，失败原因: 缺少 project_path，无法定位项目根目录");
  EXPECT_EQ(list_dir_core(root.string(), std::string("main.py")).message,
            "查询失败，失败原因: 指定路径不是一个目录");
  EXPECT_EQ(list_dir_core(root.string(), std::string("nope")).message.rfind(
                "查询失败，失败原因: 无法访问目录: ", 0),
            0u);
  fs::create_directories(root / "docs");
  write_file(root / "docs/README.md", "");
  write_file(root / "docs/LICENSE", "");
  EXPECT_EQ(list_dir_core(root.string(), std::string("docs")).data,
            "目录为空或没有找到相关的开发文件\n");
}

search::RipgrepRuntimePaths location() {
  return {TEST_RESOURCE_DIR, std::nullopt, std::nullopt, std::nullopt};
}

TEST(Glob, ListsOldestFirstWithLimitAndHints) {
  TempDir dir;
  const fs::path& root = dir.path();
  fs::create_directories(root / "app/src");
  write_file(root / "app/.gitignore", "ignored.ts\n");
  for (int i = 0; i < 150; ++i) {
    fs::path file = root / "app/src" / ("f" + std::to_string(i) + ".ts");
    write_file(file, "");
    set_mtime(file, 1000000 + (150 - i) * 10);  // f149 is the oldest
  }
  write_file(root / "app/src/ignored.ts", "");
  set_mtime(root / "app/src/ignored.ts", 100);
  GlobSearches searches;
  auto result = glob_search_core(searches, "**/*.ts", (root / "app").string(), std::nullopt,
                                 std::nullopt, location());
  ASSERT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.num_files, 100u);
  EXPECT_TRUE(result.truncated);
  EXPECT_EQ(result.filenames[0], "src/ignored.ts");  // ignore files have no effect
  EXPECT_EQ(result.filenames[1], "src/f149.ts");
  auto with_cwd = glob_search_core(searches, "**/f0.ts", (root / "app").string(),
                                   root.string(), std::nullopt, location());
  ASSERT_EQ(with_cwd.filenames.size(), 1u);
  EXPECT_EQ(with_cwd.filenames[0], "app/src/f0.ts");
  auto absolute = glob_search_core(searches, (root / "app/src/f1.ts").string(), "x",
                                   std::nullopt, std::nullopt, location());
  ASSERT_EQ(absolute.filenames.size(), 1u);
  EXPECT_EQ(absolute.filenames[0], "f1.ts");
  auto none = glob_search_core(searches, "*.nothing", root.string(), std::nullopt, std::nullopt,
                               location());
  EXPECT_TRUE(none.success);
  EXPECT_EQ(none.num_files, 0u);

  fs::create_directories(root / "a/b/c/widgets");
  auto missing = glob_search_core(searches, "*.ts", (root / "widgets").string(), root.string(),
                                  std::nullopt, location());
  EXPECT_EQ(missing.message, "Directory does not exist: " + (root / "widgets").string() +
                                 ". Current working directory is " + root.string() +
                                 ". Did you mean a/b/c/widgets?");
  EXPECT_EQ(glob_search_core(searches, "*", (root / "app/src/f1.ts").string(), std::nullopt,
                             std::nullopt, location())
                .message,
            "Path is not a directory: " + (root / "app/src/f1.ts").string());
  EXPECT_EQ(glob_search_core(searches, " ", "x", std::nullopt, std::nullopt, location()).message,
            "查询失败，失败原因: 无效的glob模式: 模式不能为空");
  auto no_rg = glob_search_core(searches, "*", root.string(), std::nullopt, std::nullopt,
                                {root.string(), std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(no_rg.message.rfind("查询失败，失败原因: 未找到打包 ripgrep: ", 0), 0u);
}

TEST(Glob, CancelStopsARunningSearch) {
  TempDir dir;
  for (int i = 0; i < 200; ++i) {
    fs::create_directories(dir.path() / std::to_string(i));
    for (int j = 0; j < 200; ++j) write_file(dir.path() / std::to_string(i) / std::to_string(j), "");
  }
  GlobSearches searches;
  EXPECT_FALSE(searches.cancel("k"));
  GlobResult result;
  std::thread search([&] {
    result = glob_search_core(searches, "**/*", dir.path().string(), std::nullopt,
                              std::string("k"), location());
  });
  bool cancelled = false;
  for (int i = 0; i < 400 && !cancelled; ++i) {
    cancelled = searches.cancel("k");
    if (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  search.join();
  // A cancelled search is answered as cancelled, never as one that found no files (unless
  // ripgrep had ended by itself just before the cancel came).
  EXPECT_TRUE(result.success || result.message == "查询失败，失败原因: Glob 搜索已取消")
      << result.message;
  if (!result.success) {
    EXPECT_TRUE(cancelled);
  }
  if (cancelled) {
    EXPECT_FALSE(searches.cancel("k"));
  }
}

AgentGrepRequest grep_request(const fs::path& folder, const std::string& mode) {
  AgentGrepRequest request;
  request.pattern = "needle";
  request.search_paths = {folder.string()};
  request.output_mode = mode;
  request.resources_path = TEST_RESOURCE_DIR;
  return request;
}

TEST(Grep, CommandLine) {
  TempDir dir;
  auto request = grep_request(dir.path(), "content");
  EXPECT_EQ(grep_arguments(request, false),
            (std::vector<std::string>{"--no-config", "--hidden", "--max-columns", "500", "--json",
                                      "--with-filename", "--line-number", "--column",
                                      "--no-heading", "--color=never", "--glob", "!.git",
                                      "--glob", "!.svn", "--glob", "!.hg", "--glob", "!.bzr",
                                      "--glob", "!.jj", "--glob", "!.sl", "needle", "--",
                                      dir.path().string()}));
  request.output_mode = " count ";
  request.context = 3;
  request.pattern = "-x";
  request.glob_patterns = std::vector<std::string>{" *.rs ", ""};
  request.search_paths = {};
  EXPECT_EQ(grep_arguments(request, true),
            (std::vector<std::string>{"--no-config", "--hidden", "--max-columns", "500", "-j", "1",
                                      "--count", "--with-filename", "--null", "--no-messages",
                                      "--color=never", "--glob", "!.git", "--glob", "!.svn",
                                      "--glob", "!.hg", "--glob", "!.bzr", "--glob", "!.jj",
                                      "--glob", "!.sl", "--glob", "*.rs", "-e", "-x", "--", "."}));
}

TEST(Grep, ContentPagingAndReadState) {
  TempDir dir;
  // One file: ripgrep orders the files of a search as its threads finish them.
  write_file(dir.path() / "a.txt",
             "needle one\nneedle two\nx needle needle " + std::string(300, 'z') + "\n");
  ReadStateMap states;
  auto request = grep_request(dir.path(), "content");
  request.offset = 1;
  request.head_limit = 2;
  auto result = grep_search(states, request);
  ASSERT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.total_matches, 4);
  EXPECT_EQ(result.total_files, 1);
  EXPECT_TRUE(result.has_more);
  EXPECT_EQ(result.applied_limit, 2);
  ASSERT_EQ(result.matched_files.size(), 1u);
  const auto& file = result.matched_files[0];
  EXPECT_EQ(file.preview, "needle two");  // the first returned match, not the skipped one
  ASSERT_EQ(file.match_count, 2);
  EXPECT_EQ(file.matches[1].line_number, 3);
  EXPECT_EQ(file.matches[1].match_index, 2);
  EXPECT_EQ(file.matches[1].match_end, 8);
  EXPECT_EQ(file.matches[1].match_text, "needle");
  // Long lines are cut to 200 characters and an ellipsis.
  EXPECT_EQ(file.matches[1].line_content.size(), 200u + 3u);
  auto state = states.lookup((dir.path() / "a.txt").string());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->source, ReadStateSource::Grep);
  EXPECT_FALSE(state->content);

  request.head_limit = 0;
  request.offset = -3;
  auto all = grep_search(states, request);
  EXPECT_FALSE(all.has_more);
  EXPECT_FALSE(all.applied_limit);
  EXPECT_EQ(all.applied_offset, 0);
}

// The page is taken by matches across the files in the order of their first match, also when
// ripgrep's events of two files come interleaved; matches past the page are only counted.
TEST(Grep, ContentPagesOverInterleavedFiles) {
  auto event = [](const std::string& path, int line) {
    return R"({"type":"match","data":{"path":{"text":")" + path + R"("},"lines":{"text":"needle )" +
           std::to_string(line) + R"(\n"},"line_number":)" + std::to_string(line) +
           R"(,"absolute_offset":0,"submatches":[{"match":{"text":"needle"},"start":0,"end":6}]}})" +
           "\n";
  };
  // Files in order A, B, C; their matches A1 A2 B1 B2 C1.
  GrepRunOutput output{event("A", 1) + event("B", 1) + event("A", 2) + event("C", 1) +
                           R"({"type":"end","data":{}})" "\n" + event("B", 2),
                       "", 0};
  struct Case {
    std::int64_t offset, limit;
    std::vector<std::string> page;  // path:line of each match returned
    std::vector<std::string> previews;
    bool more;
  };
  const std::vector<Case> cases = {
      {0, 2, {"A:1", "A:2"}, {"needle 1"}, true},
      {1, 2, {"A:2", "B:1"}, {"needle 2", "needle 1"}, true},
      {2, 2, {"B:1", "B:2"}, {"needle 1"}, true},
      {3, 5, {"B:2", "C:1"}, {"needle 2", "needle 1"}, false},
      {4, 1, {"C:1"}, {"needle 1"}, false},
      {0, 0, {"A:1", "A:2", "B:1", "B:2", "C:1"}, {"needle 1", "needle 1", "needle 1"}, false},
      {9, 3, {}, {}, false},
  };
  TempDir dir;
  ReadStateMap states;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.limit));
    auto request = grep_request(dir.path(), "content");
    request.offset = c.offset;
    request.head_limit = c.limit;
    auto result = grep_result_from_output(states, request, output);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.total_matches, 5);
    EXPECT_EQ(result.total_files, 3);
    EXPECT_EQ(result.has_more, c.more);
    EXPECT_EQ(result.applied_limit, c.more ? std::optional<std::int64_t>(c.limit) : std::nullopt);
    std::vector<std::string> page, previews;
    for (const auto& file : result.matched_files) {
      EXPECT_EQ(file.match_count, static_cast<std::int64_t>(file.matches.size()));
      previews.push_back(file.preview);
      for (const auto& m : file.matches) page.push_back(file.path + ":" + std::to_string(m.line_number));
    }
    EXPECT_EQ(page, c.page);
    EXPECT_EQ(previews, c.previews);
  }
}

// Lines read one by one as ripgrep writes them, across its pipe and the reader's buffer, give
// the result of its whole output read at once: long lines, non-ASCII text cut at the line
// limit, an invalid byte, a match on the file's last line without a line break.
TEST(Grep, ContentReadAsItComesMatchesTheWholeOutput) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 4000; ++i) {
    text += "row " + std::to_string(i) + (i % 3 ? " é中" : " ") + std::string(i % 250, 'x') +
            " needle" + (i % 7 == 0 ? " needle" : "") + (i % 500 == 0 ? "\xff" : "") + "\n";
  }
  text += "last needle";
  write_file(dir.path() / "big.txt", text);
  ReadStateMap states;
  auto request = grep_request(dir.path(), "content");
  for (std::int64_t limit : {0, 250}) {
    SCOPED_TRACE(limit);
    request.head_limit = limit;
    request.offset = limit ? 3000 : 0;
    auto streamed = grep_search(states, request);
    auto whole = grep_result_from_output(states, request, grep_run_ripgrep(request, false));
    ASSERT_TRUE(streamed.success) << streamed.message;
    EXPECT_EQ(json::encode(streamed).dump(), json::encode(whole).dump());
    EXPECT_EQ(streamed.total_matches, 4001 + 572);
    EXPECT_EQ(streamed.has_more, limit != 0);
  }
}

TEST(Grep, FilesCountAndFailures) {
  TempDir dir;
  for (const char* name : {"ab", "abc", "a/b.txt", "a/c.txt", "new.txt"}) {
    fs::create_directories((dir.path() / name).parent_path());
    write_file(dir.path() / name, "needle\n");
    set_mtime(dir.path() / name, 1000);
  }
  set_mtime(dir.path() / "new.txt", 5000);
  ReadStateMap states;
  auto files = grep_search(states, grep_request(dir.path(), "files_with_matches"));
  ASSERT_TRUE(files.success) << files.message;
  std::vector<std::string> order;
  for (const auto& f : files.matched_files) order.push_back(f.path);
  EXPECT_EQ(order, (std::vector<std::string>{dir.path().string() + "/new.txt",
                                             dir.path().string() + "/a/b.txt",
                                             dir.path().string() + "/a/c.txt",
                                             dir.path().string() + "/ab",
                                             dir.path().string() + "/abc"}));
  EXPECT_EQ(states.size(), 0u);

  auto counts = grep_search(states, grep_request(dir.path(), "count"));
  EXPECT_EQ(counts.total_matches, 5);
  EXPECT_EQ(counts.total_files, 5);

  auto nothing = grep_request(dir.path(), "content");
  nothing.pattern = "absent-word";
  nothing.offset = 7;
  auto empty = grep_search(states, nothing);
  EXPECT_TRUE(empty.success);
  EXPECT_EQ(empty.applied_offset, 7);

  auto blank = grep_request(dir.path(), "content");
  blank.pattern = "  ";
  EXPECT_EQ(grep_search(states, blank).message, "查询失败，失败原因: Grep工具需要搜索模式");
  auto bad = grep_request(dir.path(), "content");
  bad.pattern = "(";
  EXPECT_EQ(grep_search(states, bad).message.rfind("查询失败，失败原因: Ripgrep 执行失败: ", 0),
            0u);
  // Count records: the name up to its NUL (colons and line feeds its own), then the count;
  // an unreadable count counts as 0, a record without its NUL is passed over.
  GrepRunOutput output{"C:/w/a:b.txt\0" "3\n" "two\nlines\0" "+4\n" "weird\0abc\n" "nocolon\n"s, "",
                       0};
  auto parsed = grep_result_from_output(states, grep_request(dir.path(), "count"), output);
  ASSERT_EQ(parsed.matched_files.size(), 3u);
  EXPECT_EQ(parsed.matched_files[0].path, "C:/w/a:b.txt");
  EXPECT_EQ(parsed.matched_files[1].path, "two\nlines");
  EXPECT_EQ(parsed.matched_files[1].match_count, 4);
  EXPECT_EQ(parsed.matched_files[2].match_count, 0);
  EXPECT_EQ(parsed.total_matches, 7);
}

// ripgrep's match events are read in place when they have its own form and by the general
// JSON reader otherwise: both must give the same records, and a line neither can use is left out.
TEST(Grep, MatchEventsInEveryFormGiveTheSameRecords) {
  struct Case {
    const char* what;
    std::string line;
    // path, line number, line content, match text, start, end of each record; empty: left out
    std::vector<std::tuple<std::string, std::int64_t, std::string, std::string, std::int64_t, std::int64_t>> records;
  };
  const std::string sub = R"("submatches":[{"match":{"text":"needle"},"start":2,"end":8}])";
  const std::vector<Case> cases = {
      {"ripgrep's own form",
       R"({"type":"match","data":{"path":{"text":"a.txt"},"lines":{"text":"a needle\n"},"line_number":3,"absolute_offset":10,)" + sub + "}}",
       {{"a.txt", 3, "a needle", "needle", 2, 8}}},
      {"short escapes and raw UTF-8",
       R"({"type":"match","data":{"path":{"text":"d\\\"q\".txt"},"lines":{"text":"\tx\"é\\/needle\r\n"},"line_number":1,"absolute_offset":0,"submatches":[{"match":{"text":"needle"},"start":7,"end":13},{"match":{"text":"x"},"start":1,"end":2}]}})",
       {{"d\\\"q\".txt", 1, "\tx\"é\\/needle", "needle", 7, 13}, {"d\\\"q\".txt", 1, "\tx\"é\\/needle", "x", 1, 2}}},
      {"a Unicode escape, read by the general reader",
       R"({"type":"match","data":{"path":{"text":"\u00e9.txt"},"lines":{"text":"\u0001needle\n"},"line_number":2,"absolute_offset":0,)" + sub + "}}",
       {{"é.txt", 2, "\x01needle", "needle", 2, 8}}},
      {"members in another order",
       R"({"data":{"line_number":4,"lines":{"text":"needle"},"path":{"text":"b.txt"},)" + sub + R"(},"type":"match"})",
       {{"b.txt", 4, "needle", "needle", 2, 8}}},
      {"no line number and no submatches",
       R"({"type":"match","data":{"path":{"text":"c.txt"},"lines":{"text":"whole\n"},"line_number":null,"absolute_offset":0,"submatches":[]}})",
       {{"c.txt", 0, "whole", "whole", 0, 5}}},
      {"a path given as bytes, shown",
       R"({"type":"match","data":{"path":{"bytes":"Y2Fm6S50eHQ="},"lines":{"text":"x"},"line_number":1,"absolute_offset":0,"submatches":[]}})",
       {{"caf\\xe9.txt", 1, "x", "x", 0, 1}}},
      {"a line given as bytes, made valid",
       R"({"type":"match","data":{"path":{"text":"f.txt"},"lines":{"bytes":"YSD/IG5lZWRsZQo="},"line_number":2,"absolute_offset":0,"submatches":[{"match":{"text":"needle"},"start":4,"end":10}]}})",
       {{"f.txt", 2, "a \uFFFD needle", "needle", 4, 10}}},
      {"a path given as bytes that are not base64", R"({"type":"match","data":{"path":{"bytes":"*"},"lines":{"text":"x"},"line_number":1,"absolute_offset":0,"submatches":[]}})", {}},
      {"an empty path", R"({"type":"match","data":{"path":{"text":""},"lines":{"text":"x"},"line_number":1,"absolute_offset":0,"submatches":[]}})", {}},
      {"text after the event", R"({"type":"match","data":{"path":{"text":"e.txt"},"lines":{"text":"needle"},"line_number":1,"absolute_offset":0,"submatches":[{"match":{"text":"needle"},"start":0,"end":6}]}} trailing)", {}},
      {"another event", R"({"type":"begin","data":{"path":{"text":"a.txt"}}})", {}},
  };
  TempDir dir;
  ReadStateMap states;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GrepRunOutput output{c.line + "\n", "", 0};
    auto result = grep_result_from_output(states, grep_request(dir.path(), "content"), output);
    ASSERT_TRUE(result.success) << result.message;
    std::vector<std::tuple<std::string, std::int64_t, std::string, std::string, std::int64_t, std::int64_t>> got;
    for (const auto& file : result.matched_files)
      for (const auto& m : file.matches)
        got.emplace_back(file.path, m.line_number, m.line_content, m.match_text, m.match_index, m.match_end);
    EXPECT_EQ(got, c.records);
  }
}

// On Linux a name is any bytes but "/" and NUL: a backslash, a line feed, a leading space, a
// colon and a byte that is not UTF-8 are parts of it. Glob and each of Grep's modes, over real
// ripgrep, list every file once under its own name (a byte that is not UTF-8 shown "\xe9"),
// with its count, and read its time and record it by that name.
TEST(GlobGrep, NamesAsTheFileSystemHasThem) {
  struct File {
    std::string name;   // as the file system has it
    std::string shown;  // as the tools show it
    std::int64_t needles;
  };
  const std::vector<File> files = {{"back\\slash.txt", "back\\slash.txt", 1},
                                   {"new\nline.txt", "new\nline.txt", 2},
                                   {" lead.txt", " lead.txt", 3},
                                   {"caf\xe9.txt", "caf\\xe9.txt", 4},
                                   {"a:b.txt", "a:b.txt", 5}};
  TempDir dir;
  const std::string root = dir.path().string() + "/";
  std::vector<std::string> oldest_first, newest_first;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string text;
    for (std::int64_t n = 0; n < files[i].needles; ++n) text += "needle " + std::to_string(n) + "\n";
    write_file(dir.path() / files[i].name, text);
    set_mtime(dir.path() / files[i].name, 1000000 + static_cast<long>(i) * 100);
    oldest_first.push_back(files[i].shown);
    newest_first.insert(newest_first.begin(), root + files[i].shown);
  }

  GlobSearches searches;
  auto globbed = glob_search_core(searches, "*", dir.path().string(), std::nullopt, std::nullopt,
                                  location());
  ASSERT_TRUE(globbed.success) << globbed.message;
  EXPECT_EQ(globbed.filenames, oldest_first);  // ripgrep's order, by each file's own time

  ReadStateMap states;
  // Newest first: each time read by the file's own name (one unread would sort last).
  auto listed = grep_search(states, grep_request(dir.path(), "files_with_matches"));
  ASSERT_TRUE(listed.success) << listed.message;
  std::vector<std::string> paths;
  for (const auto& f : listed.matched_files) {
    EXPECT_EQ(f.relative_path, f.path);
    paths.push_back(f.path);
  }
  EXPECT_EQ(paths, newest_first);

  struct Mode {
    const char* mode;
    std::int64_t total_matches;  // count mode sums the counts; files mode has none
  };
  for (const Mode& m : {Mode{"count", 15}, Mode{"content", 15}}) {
    SCOPED_TRACE(m.mode);
    auto result = grep_search(states, grep_request(dir.path(), m.mode));
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.total_matches, m.total_matches);
    EXPECT_EQ(result.total_files, 5);
    std::map<std::string, std::int64_t> counts;
    for (const auto& f : result.matched_files) {
      EXPECT_EQ(f.relative_path, f.path);
      EXPECT_TRUE(counts.emplace(f.path, f.match_count).second) << f.path;
      if (std::string(m.mode) == "content") {
        EXPECT_EQ(f.match_count, static_cast<std::int64_t>(f.matches.size())) << f.path;
      }
    }
    std::map<std::string, std::int64_t> expected;
    for (const File& f : files) expected[root + f.shown] = f.needles;
    EXPECT_EQ(counts, expected);
  }
  // Content mode recorded each file it returned, by its own name.
  for (const File& f : files) {
    auto state = states.lookup(root + f.name);
    ASSERT_TRUE(state) << f.shown;
    EXPECT_EQ(state->source, ReadStateSource::Grep);
    EXPECT_EQ(state->timestamp_ms, 1000000000 + 100000 * static_cast<std::int64_t>(&f - files.data()));
  }
}

}  // namespace
}  // namespace halcyra::agent_tools
