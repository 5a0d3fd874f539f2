#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/file_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::search {
namespace {

namespace fs = std::filesystem;
using namespace halcyra::testing;

class NoteSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t_.data_dir() / "notes";
    write_file(root_ / "README.md", "Hello world\r\nthe cat sat.\r\n");
    write_file(root_ / "sub/my-readme.txt", "é x\nconcat x x\n");
    write_file(root_ / "sub/my readme.md", "");
    write_file(root_ / "a.MD", "hello\n");
    write_file(root_ / "notes", "no extension hello\n");
    write_file(root_ / ".md", "hello\n");
    write_file(root_ / "node_modules/pkg/readme.md", "hello\n");
    write_file(root_ / "Build/readme.md", "hello\n");
    write_file(root_ / "archive/old.md", "hello\n");
    write_file(root_ / "archive.md", "hello\n");
    write_file(root_ / "bad.md", "hello \xff\n");
  }
  json::Json files(json::Json req) {
    if (!req.contains("notePath")) req["notePath"] = " " + root_.string() + " ";
    return t_.invoke("noteSearchSearchFiles", {{"req", req}}).value;
  }
  json::Json content(json::Json req) {
    if (!req.contains("notePath")) req["notePath"] = root_.string();
    return t_.invoke("noteSearchSearchContent", {{"req", req}}).value;
  }
  static std::vector<std::string> sorted_paths(const json::Json& reply) {
    std::vector<std::string> out;
    for (const auto& h : reply["results"]) out.push_back(h["relativePath"]);
    std::sort(out.begin(), out.end());
    return out;
  }
  TestApp t_{false};
  fs::path root_;
};

TEST_F(NoteSearch, FileNamesMatchTheNameOnlyWithTypesAndExclusions) {
  auto all = files({{"query", " * "}, {"excludePatterns", {"archive"}}});
  EXPECT_EQ(all["success"], true);
  EXPECT_EQ(all["searchPath"], " " + root_.string() + " ");
  EXPECT_EQ(sorted_paths(all),
            (std::vector<std::string>{"Build/readme.md", "README.md", "a.MD", "archive.md",
                                      "bad.md", "sub/my readme.md", "sub/my-readme.txt"}));
  EXPECT_EQ(sorted_paths(files({{"query", "Read"}})),
            (std::vector<std::string>{"Build/readme.md", "README.md", "sub/my readme.md",
                                      "sub/my-readme.txt"}));
  EXPECT_EQ(sorted_paths(files({{"query", " read"}})),
            std::vector<std::string>{"sub/my readme.md"});
  EXPECT_EQ(sorted_paths(files({{"fileTypes", {".MD", "Markdown"}}, {"query", "a"}})),
            (std::vector<std::string>{"Build/readme.md", "README.md", "a.MD", "archive.md",
                                      "bad.md", "sub/my readme.md"}));
  EXPECT_EQ(files({{"maxResults", -5}})["totalFound"], 1);
  auto hit = files({{"query", "my-"}})["results"][0];
  EXPECT_EQ(hit["directory"], "sub");
  EXPECT_EQ(hit["fileName"], "my-readme.txt");
  auto bad = files({{"notePath", (root_ / "README.md").string()}});
  EXPECT_EQ(bad["error"], "笔记路径不存在或无效");
  EXPECT_EQ(bad["query"], nullptr);
  EXPECT_EQ(files({{"notePath", nullptr}})["searchPath"], nullptr);
}

TEST_F(NoteSearch, ContentHitsHaveOneBasedByteColumnsAndSortByPath) {
  auto x = content({{"query", "x"}, {"filesToInclude", "*.txt"}});
  ASSERT_EQ(x["success"], true) << x.dump();
  ASSERT_EQ(x["totalFound"], 2);
  EXPECT_EQ(x["results"][0]["matchColumn"], 4);  // é takes two bytes
  EXPECT_EQ(x["results"][1]["lineNumber"], 2);
  EXPECT_EQ(x["results"][1]["matchColumn"], 8);  // the first of three

  auto hello = content({{"query", "hello"}});
  std::vector<std::string> paths;
  for (const auto& h : hello["results"]) paths.push_back(h["relativePath"]);
  // Build/ is not build/; node_modules is excluded; invalid UTF-8 is skipped; README's
  // "Hello" matches without case; "*.md" is case-sensitive, so a.MD is not searched.
  EXPECT_EQ(paths, (std::vector<std::string>{".md", "Build/readme.md", "README.md", "archive.md",
                                             "archive/old.md"}));
  EXPECT_EQ(hello["results"][2]["lineContent"], "Hello world");

  EXPECT_EQ(content({{"query", "cat"}, {"wholeWord", true}})["totalFound"], 1);
  EXPECT_EQ(content({{"query", "("}})["totalFound"], 0);
  auto broken = content({{"query", "("}, {"useRegex", true}});
  EXPECT_EQ(broken["error"].get<std::string>().rfind("正则表达式无效: ", 0), 0u);
  EXPECT_EQ(content({{"query", "hello"}, {"filesToExclude", ","}})["totalFound"], 6);
  auto blank = content({{"query", "  "}, {"notePath", "/missing"}});
  EXPECT_EQ(blank["error"], "搜索内容不能为空");
  EXPECT_EQ(blank["query"], "  ");
  EXPECT_FALSE(t_.invoke("noteSearchSearchContent", {{"req", {{"contextLines", "3"}}}}).ok);
}


TEST_F(NoteSearch, AMatchLimitIsAFailureNotANoMatch) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += std::string(28, 'a') + "!\n";
  write_file(root_ / "many.md", text);
  for (const char* pattern : {"(a+)+b|!", "(a+)+$"}) {
    auto r = content({{"query", pattern}, {"useRegex", true}});
    EXPECT_EQ(r["success"], false) << pattern << ": " << r.dump().substr(0, 300);
    EXPECT_EQ(r["error"], "正则表达式匹配失败: regex match failed: match limit exceeded");
    EXPECT_EQ(r["results"].size(), 0u);
  }
}

TEST_F(NoteSearch, LongQueriesAndNamesAreReadSafely) {
  // Neither the query nor a file's name may be read through a view of a text that is gone.
  const std::string name(40, 'q');
  write_file(root_ / (name + ".md"), "");
  auto r = files({{"query", name}});
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(sorted_paths(r), (std::vector<std::string>{name + ".md"})) << r.dump();
}

}  // namespace
}  // namespace halcyra::search
