#include <gtest/gtest.h>

#include "tests/support/file_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::search {
namespace {

namespace fs = std::filesystem;
using namespace halcyra::testing;

std::vector<std::string> relative_paths(const json::Json& reply) {
  std::vector<std::string> out;
  for (const auto& hit : reply["results"]) out.push_back(hit["relativePath"]);
  return out;
}

class FileSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t_.data_dir() / "proj";
    for (const char* f :
         {"src/abc.ts", "test/abc.ts", "node_modules/abc/index.js", "a/node_modules",
          "deep/x/dist/abc.js", "Build/abc.md", ".hidden/abc.txt", "lib/zzabc.ts"})
      write_file(root_ / f, "");
    write_file(root_ / ".gitignore", "src/\n");
  }
  json::Json search(json::Json req) {
    if (!req.contains("searchPath")) req["searchPath"] = root_.string();
    auto r = t_.invoke("fileSearchSearchFiles", {{"req", req}});
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  }
  TestApp t_{false};
  fs::path root_;
};

TEST_F(FileSearch, RanksByScoreAndLeavesOutDefaultExclusions) {
  auto r = search({{"query", " abc "}});
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["query"], "abc");
  EXPECT_EQ(relative_paths(r),
            (std::vector<std::string>{"src/abc.ts", "Build/abc.md", ".hidden/abc.txt",
                                      "test/abc.ts", "lib/zzabc.ts"}));
  const auto& first = r["results"][0];
  EXPECT_EQ(first["fileName"], "abc.ts");
  EXPECT_EQ(first["filePath"], (root_ / "src/abc.ts").string());
  EXPECT_EQ(first["directory"], "src");
  EXPECT_EQ(r["totalFound"], 5);
  EXPECT_EQ(r["searchPath"], root_.string());
}

TEST_F(FileSearch, ExclusionsKeywordsTypesAndLimits) {
  // A blank entry replaces the defaults and excludes nothing.
  EXPECT_EQ(search({{"query", "abc"}, {"excludePatterns", {" "}}})["totalFound"], 7);
  auto globbed = search({{"query", "abc"}, {"excludePatterns", {"*.ts", "[bad"}}});
  for (const auto& p : relative_paths(globbed)) EXPECT_NE(p.substr(p.size() - 3), ".ts") << p;
  EXPECT_EQ(relative_paths(search({{"query", "abc"}, {"pathKeyword", " LIB "}})),
            std::vector<std::string>{"lib/zzabc.ts"});
  EXPECT_EQ(
      relative_paths(search({{"query", "abc"}, {"fileTypes", {" .TS", "md"}}})),
      (std::vector<std::string>{"src/abc.ts", "Build/abc.md", "test/abc.ts", "lib/zzabc.ts"}));
  EXPECT_EQ(search({{"query", "abc"}, {"maxResults", -5}})["totalFound"], 1);
}

TEST_F(FileSearch, EmptyFoldersAnswerAnEmptySuccess) {
  fs::create_directories(root_ / "empty");
  auto r = search({{"query", "abc"}, {"searchPath", (root_ / "empty").string()}});
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["error"], nullptr);
  EXPECT_EQ(r["results"], json::Json::array());
  // No file of the wanted type is the same case.
  EXPECT_EQ(search({{"query", "abc"}, {"fileTypes", {"rs"}}})["success"], true);
}

TEST_F(FileSearch, RequestFailuresAreReportedInTheReply) {
  auto blank = search({{"query", "  "}, {"pathKeyword", " k "}});
  EXPECT_EQ(blank["error"], "搜索查询不能为空");
  EXPECT_EQ(blank["query"], "  ");
  EXPECT_EQ(blank["pathKeyword"], " k ");
  EXPECT_EQ(blank["searchPath"], root_.string());

  auto none = t_.invoke("fileSearchSearchFiles", {{"req", {{"query", "a"}, {"searchPath", " "}}}});
  EXPECT_EQ(none.value["error"], "未指定搜索路径");
  EXPECT_EQ(none.value["searchPath"], nullptr);
  auto fallback =
      t_.invoke("fileSearchSearchFiles",
                {{"req", {{"query", "abc"}, {"searchPath", ""}, {"projectPath", root_.string()}}}});
  EXPECT_EQ(fallback.value["searchPath"], root_.string());
  auto file = search({{"query", "a"}, {"searchPath", (root_ / "src/abc.ts").string()}});
  EXPECT_EQ(file["error"], "搜索路径不是文件夹: " + (root_ / "src/abc.ts").string());
  auto missing_rg = search({{"query", "a"}, {"resourcesPath", "/nowhere"}});
  EXPECT_EQ(missing_rg["error"], "未找到打包 ripgrep: /nowhere/resources/bin/ripgrep/linux-x64/rg");
  EXPECT_FALSE(t_.invoke("fileSearchSearchFiles", {{"req", {{"maxResults", 1.5}}}}).ok);
  EXPECT_FALSE(t_.invoke("fileSearchSearchFiles", json::Json::object()).ok);
}

}  // namespace
}  // namespace halcyra::search
