#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "features/search/file_name_score.hpp"
#include "features/search/ripgrep.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/test_support.hpp"
#include "util/error.hpp"

namespace halcyra::search {
namespace {

namespace fs = std::filesystem;
using namespace halcyra::testing;

TEST(FileNameScore, WorkedExamples) {
  struct Case {
    const char* path;
    const char* query;
    std::optional<std::int32_t> score;
  };
  const Case cases[] = {
      {"src/abc.ts", "abc", 94},
      {"test/abc.ts", "abc", 90},
      {"FooBar.ts", "fb", 71},
      {"foobar.ts", "FB", std::nullopt},
      {"foobar.ts", "", std::nullopt},
      {"foobar.ts", "xyz", std::nullopt},
      {"src/mytestcase.ts", "abc", std::nullopt},
      {"Contest/a.ts", "a", 16 + 29 + 8 - 4},  // "test" inside a word still costs 4
  };
  for (const auto& c : cases)
    EXPECT_EQ(file_name_score(c.path, c.query), c.score) << c.path << " / " << c.query;
}

TEST(SearchRoots, PickAndCheck) {
  EXPECT_EQ(pick_search_root(std::string(" "), std::string("  proj ")), "proj");
  EXPECT_EQ(pick_search_root(std::nullopt, std::string("")), std::nullopt);
  EXPECT_EQ(pick_search_root(std::string(" a "), std::string("b")), "a");
  TempDir dir;
  write_file(dir.path() / "f.txt", "");
  // The refusal's text, or "" when the root is accepted.
  auto refusal = [](const fs::path& root) {
    try {
      check_search_root(root.string());
      return std::string();
    } catch (const util::Error& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(check_search_root(dir.path().string()), dir.path());
  EXPECT_EQ(refusal(dir.path() / "f.txt"),
            "搜索路径不是文件夹: " + (dir.path() / "f.txt").string());
  EXPECT_EQ(refusal(dir.path() / "nope"), "搜索路径不存在: " + (dir.path() / "nope").string());
}

TEST(RipgrepLocator, FindsThePackagedLayoutForTheHostByDefault) {
  std::string found =
      resolve_ripgrep_binary({TEST_RESOURCE_DIR, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(fs::path(found).parent_path().filename(), "linux-x64");
  try {
    resolve_ripgrep_binary({"/r", "m", "windows", "amd64"});
    ADD_FAILURE() << "found a Windows ripgrep";
  } catch (const util::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "未找到打包 ripgrep: /r/resources/bin/ripgrep/win32-x64/rg.exe");
  }
  try {
    resolve_ripgrep_binary({"  ", std::nullopt, std::nullopt, std::nullopt});
    ADD_FAILURE() << "found ripgrep without a resource directory";
  } catch (const util::Error& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
}

TEST(RipgrepAvailable, AnswersWhetherTheProgramItFindsRuns) {
  TestApp t(false);
  EXPECT_EQ(t.invoke("fileSearchIsRipgrepAvailable").dump(), "true");
  EXPECT_EQ(t.invoke("fileSearchIsRipgrepAvailable", {{"req", nullptr}}).dump(), "true");
  EXPECT_EQ(t.invoke("fileSearchIsRipgrepAvailable", {{"req", {{"resourcesPath", " "}}}}).dump(),
            "false");

  TempDir dir;
  fs::path folder = dir.path() / "resources/bin/ripgrep/linux-x64";
  const fs::path runs = dir.path() / "runs";
  // A stand-in that notes each run and exits with the code; its size differs with the code, so
  // each is another file as the kept answers see it.
  auto fake = [&](const std::string& body) {
    write_file(folder / "rg", "#!/bin/sh\necho run >> '" + runs.string() + "'\n" + body + "\n");
    fs::permissions(folder / "rg", fs::perms::owner_all);
  };
  auto run_count = [&] {
    std::ifstream in(runs);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  json::Json req = {{"req", {{"resourcesPath", dir.path().string()}, {"platform", "linux"}}}};
  EXPECT_EQ(t.invoke("fileSearchIsRipgrepAvailable", req).dump(), "false");
  struct Case {
    const char* body;
    const char* answer;
  } cases[] = {
      {"exit 2", "false"},                 // it runs, and refuses "--version"
      {":", "true"},                       // prints nothing, exits 0
      {"echo 'ripgrep 13.0.0'", "true"},
      {"kill -9 $$", "false"},             // killed before it answers
  };
  for (const Case& c : cases) {
    fake(c.body);
    const auto before = run_count();
    EXPECT_EQ(t.invoke("fileSearchIsRipgrepAvailable", req).dump(), c.answer) << c.body;
    // The answer is kept for the file as it is: asked again, nothing runs.
    EXPECT_EQ(t.invoke("fileSearchIsRipgrepAvailable", req).dump(), c.answer) << c.body;
    EXPECT_EQ(run_count(), before + 1) << c.body;
  }
  // Files that cannot run at all: not executable, empty, a folder.
  fake("exit 0");
  fs::permissions(folder / "rg", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(t.invoke("fileSearchIsRipgrepAvailable", req).dump(), "false");
  write_file(folder / "rg", "");
  fs::permissions(folder / "rg", fs::perms::owner_all);
  EXPECT_EQ(t.invoke("fileSearchIsRipgrepAvailable", req).dump(), "false");
  fs::remove(folder / "rg");
  fs::create_directories(folder / "rg");
  EXPECT_EQ(t.invoke("fileSearchIsRipgrepAvailable", req).dump(), "false");
  auto bad = t.invoke("fileSearchIsRipgrepAvailable", {{"req", {{"arch", 5}}}});
  EXPECT_FALSE(bad.ok);
}

}  // namespace
}  // namespace halcyra::search
