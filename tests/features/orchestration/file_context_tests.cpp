#include "features/orchestration/file_context.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::orchestration {
namespace {

namespace fs = std::filesystem;
using agent_tools::ReadStateMap;
using agent_tools::ReadStateSource;
using json::Json;
using testing::TempDir;
using testing::write_file;

std::int64_t modified_ms(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

std::vector<Json> reads_of(const std::vector<std::string>& paths) {
  std::vector<Json> history;
  int id = 0;
  for (const std::string& path : paths) {
    std::string call = "c" + std::to_string(++id);
    Json arguments = {{"file_path", path}};
    history.push_back({{"role", "assistant"},
                       {"tool_calls", {{{"id", call}, {"function", {{"name", "Read"}, {"arguments", arguments.dump()}}}}}}});
    history.push_back({{"role", "tool"}, {"tool_call_id", call}, {"content", "ok"}});
  }
  return history;
}

// Files the history names are read back wherever they lie; a relative path only against the
// working folder. What is not a readable regular file is skipped without waiting on it.
TEST(Hydration, ReadsNamedFilesInsideAndOutsideTheWorkingFolder) {
  TempDir dir;
  fs::path root = dir.path() / "project";
  write_file(root / "src" / "a.txt", "inside\n");
  write_file(dir.path() / "secret.txt", "outside\n");
  fs::create_symlink(dir.path() / "secret.txt", root / "link.txt");
  write_file(root / "big.bin", std::string(600000, 'x'));
  write_file(root / "edge.txt", std::string(524288, 'y'));
  write_file(root / "known.txt", "changed on disk\n");
  write_file(root / "latin1.txt", std::string("caf\xe9\n"));
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);  // opened for reading it would block
  std::vector<std::string> named = {(root / "src" / "a.txt").string(), (dir.path() / "secret.txt").string(),
                                    (root / "link.txt").string(), "src/a.txt", (root / "big.bin").string(),
                                    (root / "edge.txt").string(), (root / "known.txt").string(),
                                    (root / "missing.txt").string(), (root / "pipe").string(),
                                    (root / "latin1.txt").string(), root.string()};
  struct Case {
    const char* name;
    std::optional<std::string> working_folder;
    std::size_t recorded;
  } cases[] = {{"no working folder", std::nullopt, 5}, {"inside the working folder", root.string(), 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadStateMap map;
    map.record((root / "known.txt").string(), 5, std::nullopt, std::string("old\n"), ReadStateSource::Read);
    EXPECT_EQ(hydrate_file_read_states(map, reads_of(named), c.working_folder), c.recorded);
    EXPECT_EQ(map.lookup((root / "src" / "a.txt").string())->content, "inside\n");
    EXPECT_EQ(map.lookup((root / "src" / "a.txt").string())->source, ReadStateSource::Write);
    EXPECT_EQ(map.lookup((dir.path() / "secret.txt").string())->content, "outside\n");
    EXPECT_EQ(map.lookup((root / "link.txt").string())->content, "outside\n");
    EXPECT_EQ(map.lookup("src/a.txt").has_value(), c.working_folder.has_value());
    auto big = map.lookup((root / "big.bin").string());
    ASSERT_TRUE(big);
    EXPECT_FALSE(big->content);
    EXPECT_EQ(big->source, ReadStateSource::Read);
    EXPECT_EQ(big->timestamp_ms, modified_ms(root / "big.bin"));
    EXPECT_EQ(map.lookup((root / "edge.txt").string())->content->size(), 524288u);
    EXPECT_EQ(map.lookup((root / "known.txt").string())->content, "old\n");  // left as recorded
    for (const char* skipped : {"missing.txt", "pipe", "latin1.txt"})
      EXPECT_FALSE(map.lookup((root / skipped).string())) << skipped;
    EXPECT_FALSE(map.lookup(root.string()));
  }
}

// A file outside any working folder read earlier in the history and changed since: its read
// state comes from the history, so the change is reported.
TEST(Hydration, ChangedFileOutsideAnyWorkingFolderGetsItsReminder) {
  TempDir dir;
  fs::path file = dir.path() / "outside.txt";
  write_file(file, "before\n");
  fs::last_write_time(file, fs::last_write_time(file) - std::chrono::seconds(10));
  ReadStateMap map;
  ASSERT_EQ(hydrate_file_read_states(map, reads_of({file.string()}), std::nullopt), 1u);
  EXPECT_TRUE(build_changed_files_reminder(map).empty());
  write_file(file, "after\n");
  std::vector<Json> reminder = build_changed_files_reminder(map);
  ASSERT_EQ(reminder.size(), 1u);
  std::string content = reminder[0]["content"];
  EXPECT_NE(content.find("File: " + file.string() + "\n"), std::string::npos) << content;
  EXPECT_NE(content.find("after"), std::string::npos) << content;
}

TEST(ChangedFiles, ExcerptsFilesChangedSinceTheyWereRead) {
  TempDir dir;
  std::string original, edited;
  for (int i = 1; i <= 100; ++i) {
    original += "line " + std::to_string(i) + "\n";
    edited += (i == 50 ? "new " : "line ") + std::to_string(i) + "\n";
  }
  fs::path changed = dir.path() / "changed.txt", same = dir.path() / "same.txt", untouched = dir.path() / "untouched.txt";
  write_file(changed, edited);
  write_file(same, "same\n");
  write_file(untouched, "was\n");
  ReadStateMap map;
  map.record(changed.string(), modified_ms(changed) - 1, std::nullopt, original, ReadStateSource::Read);
  map.record(same.string(), modified_ms(same) - 1, std::nullopt, std::string("same\n"), ReadStateSource::Read);
  map.record(untouched.string(), modified_ms(untouched), std::nullopt, std::string("other\n"), ReadStateSource::Read);

  std::vector<Json> reminder = build_changed_files_reminder(map);
  ASSERT_EQ(reminder.size(), 1u);
  std::string content = reminder[0]["content"];
  EXPECT_NE(content.find("File: " + changed.string() + "\n46|line 46\n"), std::string::npos) << content;
  EXPECT_NE(content.find("50|new 50\n"), std::string::npos);
  EXPECT_EQ(content.find("same.txt"), std::string::npos);
  EXPECT_EQ(content.find("untouched.txt"), std::string::npos);
  EXPECT_EQ(map.lookup(changed.string())->content, edited);
  EXPECT_EQ(map.lookup(changed.string())->source, ReadStateSource::Write);
  EXPECT_EQ(map.lookup(same.string())->timestamp_ms, modified_ms(same));
  EXPECT_EQ(map.lookup(untouched.string())->content, "other\n");
  EXPECT_TRUE(build_changed_files_reminder(map).empty());
}

TEST(RestoredFiles, ShowsTheFiveNewestAndKeepsEveryReadState) {
  ReadStateMap map;
  for (int i = 1; i <= 8; ++i)
    map.record("/p/f" + std::to_string(i), i * 1000, std::nullopt,
               i == 7 ? std::nullopt : std::optional<std::string>("text " + std::to_string(i)),
               ReadStateSource::Read);
  std::vector<Json> restored = restore_recent_file_context(map);
  ASSERT_EQ(restored.size(), 1u);
  std::string content = restored[0]["content"];
  EXPECT_NE(content.find("File: /p/f8\n1|text 8\n\nFile: /p/f6\n1|text 6\n\nFile: /p/f5"), std::string::npos)
      << content;
  EXPECT_EQ(content.find("/p/f3"), std::string::npos);
  EXPECT_EQ(map.size(), 8u);
  EXPECT_TRUE(map.lookup("/p/f1"));
  EXPECT_TRUE(restore_recent_file_context(*std::make_unique<ReadStateMap>()).empty());
}

}  // namespace
}  // namespace halcyra::orchestration
