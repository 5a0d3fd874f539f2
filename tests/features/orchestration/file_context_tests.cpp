#include "features/orchestration/file_context.hpp"

#include <sys/stat.h>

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

TEST(Hydration, ReadsOnlyFilesInsideTheProjectRoot) {
  TempDir dir;
  fs::path root = dir.path() / "project";
  write_file(root / "src" / "a.txt", "inside\n");
  write_file(dir.path() / "secret.txt", "outside\n");
  fs::create_symlink(dir.path() / "secret.txt", root / "link.txt");
  write_file(root / "big.bin", std::string(600000, 'x'));
  write_file(root / "edge.txt", std::string(524288, 'y'));
  write_file(root / "known.txt", "changed on disk\n");

  ReadStateMap map;
  map.record((root / "known.txt").string(), 5, std::nullopt, std::string("old\n"), ReadStateSource::Read);
  std::vector<std::string> named = {(root / "src" / "a.txt").string(), (dir.path() / "secret.txt").string(),
                                    root.string() + "/../secret.txt", (root / "link.txt").string(),
                                    "src/a.txt", (root / "big.bin").string(), (root / "edge.txt").string(),
                                    (root / "known.txt").string(), (root / "missing.txt").string(), "/etc/hostname"};
  EXPECT_EQ(hydrate_file_read_states(map, reads_of(named), std::nullopt), 0u);
  EXPECT_EQ(map.size(), 1u);

  EXPECT_EQ(hydrate_file_read_states(map, reads_of(named), root.string()), 4u);
  EXPECT_EQ(map.lookup((root / "src" / "a.txt").string())->content, "inside\n");
  EXPECT_EQ(map.lookup((root / "src" / "a.txt").string())->source, ReadStateSource::Write);
  EXPECT_EQ(map.lookup("src/a.txt")->content, "inside\n");
  EXPECT_FALSE(map.lookup((dir.path() / "secret.txt").string()));
  EXPECT_FALSE(map.lookup(root.string() + "/../secret.txt"));
  EXPECT_FALSE(map.lookup((root / "link.txt").string()));
  EXPECT_FALSE(map.lookup("/etc/hostname"));
  auto big = map.lookup((root / "big.bin").string());
  ASSERT_TRUE(big);
  EXPECT_FALSE(big->content);
  EXPECT_EQ(big->source, ReadStateSource::Read);
  EXPECT_EQ(big->timestamp_ms, modified_ms(root / "big.bin"));
  EXPECT_EQ(map.lookup((root / "edge.txt").string())->content->size(), 524288u);
  EXPECT_EQ(map.lookup((root / "known.txt").string())->content, "old\n");  // left as recorded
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
