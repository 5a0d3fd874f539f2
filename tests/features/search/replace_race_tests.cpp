// A replace raced by another program's save, at each step of a file's rewrite (made
// deterministic by the replace's test hook, no timing), and a search or replace given a NUL.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "features/search/ripgrep.hpp"
#include "features/search/work.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/test_support.hpp"
#include "util/files.hpp"

namespace halcyra::search {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace halcyra::testing;

// What the other program does when the rewrite of the raced file reaches the chosen step.
struct Race {
  ReplaceStep at = ReplaceStep::read;
  bool by_rename = false;  // an editor's save through a new file, else over the old one
  std::string file;        // the file raced (its name)
  int saves = 0;
};
Race race;

constexpr const char* kTheirSave = "their save: foo stays\n";

void save_meanwhile(ReplaceStep step, const std::string& path) {
  if (step != race.at || fs::path(path).filename() != race.file) return;
  ++race.saves;
  if (race.by_rename) {
    util::replace_file_atomically(path, kTheirSave);
  } else {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    util::write_all(fd, kTheirSave);
    ::close(fd);
  }
}

class ReplaceRace : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t_.data_dir() / "proj";
    detail::set_replace_hook_for_tests(save_meanwhile);
  }
  void TearDown() override { detail::set_replace_hook_for_tests(nullptr); }
  Json invoke(const char* command, Json req) {
    req["searchPath"] = root_.string();
    auto r = t_.invoke(command, {{"req", req}});
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  }
  TestApp t_{false};
  fs::path root_;
};

TEST_F(ReplaceRace, ASaveMadeBetweenTheReadAndTheRenameIsKept) {
  struct Case {
    const char* when;  // how far the rewrite had come
    ReplaceStep at;
    bool by_rename;
  };
  const Case cases[] = {
      {"30 %: read", ReplaceStep::read, false},
      {"50 %: replaced in memory", ReplaceStep::replaced, false},
      {"70 %: written beside it", ReplaceStep::written, false},
      {"30 %: read, saved by a rename", ReplaceStep::read, true},
      {"70 %: written beside it, saved by a rename", ReplaceStep::written, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    write_file(root_ / "a.txt", "foo one\nfoo two\n");
    write_file(root_ / "b.txt", "foo three\n");
    race = Race{c.at, c.by_rename, "a.txt", 0};
    Json r = invoke("fileSearchReplaceContent", {{"searchQuery", "foo"}, {"replaceQuery", "bar"}});
    EXPECT_EQ(race.saves, 1);
    ASSERT_EQ(r["success"], true) << r.dump();
    ASSERT_EQ(r["results"].size(), 2u) << r.dump();
    const Json& raced = r["results"][0];
    EXPECT_EQ(raced["fileName"], "a.txt");
    EXPECT_EQ(raced["success"], false);
    EXPECT_EQ(raced["error"], "写入文件失败: 文件在读取后已被其他程序修改: " +
                                  raced["filePath"].get<std::string>());
    EXPECT_TRUE(raced["modifiedLines"].is_null());
    EXPECT_EQ(read_file(root_ / "a.txt"), kTheirSave);  // the other program's save survives
    EXPECT_EQ(r["results"][1]["success"], true);        // the other files go on
    EXPECT_EQ(read_file(root_ / "b.txt"), "bar three\n");
    EXPECT_EQ(r["message"], "成功替换 1 个文件中的 1 处内容");
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(root_)) entries += entry.is_regular_file();
    EXPECT_EQ(entries, 2u);  // nothing of the refused rewrite left beside it
  }
}

TEST_F(ReplaceRace, ANulInAQueryOrAPatternIsRefusedNotCut) {
  write_file(root_ / "a.txt", "foo here\nfoo\nbar\n");
  const std::string nul_query("foo\0bar", 7);
  Json searched = invoke("fileSearchSearchContent", {{"query", nul_query}});
  EXPECT_EQ(searched["success"], false);
  EXPECT_EQ(searched["error"], kNulInQueryText);
  EXPECT_EQ(searched["results"], Json::array());
  Json replaced = invoke("fileSearchReplaceContent",
                         {{"searchQuery", std::string("foo\0|o", 6)}, {"replaceQuery", "x"},
                          {"useRegex", true}});
  EXPECT_EQ(replaced["success"], false);
  EXPECT_EQ(replaced["error"], kNulInQueryText);
  Json patterned = invoke("fileSearchSearchContent",
                          {{"query", "foo"}, {"filesToInclude", std::string("*.t\0xt", 6)}});
  EXPECT_EQ(patterned["success"], false);
  EXPECT_EQ(patterned["error"], kNulInPatternText);
  EXPECT_EQ(read_file(root_ / "a.txt"), "foo here\nfoo\nbar\n");
  // Without a NUL the same search finds its lines.
  EXPECT_EQ(invoke("fileSearchSearchContent", {{"query", "foo"}})["totalFound"], 2);
}

}  // namespace
}  // namespace halcyra::search
