// Zip nodes on real folders: a packed tree read back entry by entry and unpacked again, files
// replaced on unpacking, and archives with names that would leave the target refused with
// nothing written.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <unistd.h>

#include "features/rpa/runner.hpp"
#include "platform/system/archive.hpp"
#include "tests/features/rpa/command_fixture.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"
#include "util/files.hpp"

namespace halcyra::rpa {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::node;

class ZipNodes : public testing::RpaCommandTest {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rpa-zip-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string run(const std::string& kind, const fs::path& source, const fs::path& target) {
    try {
      return rpa_execute_node(ctx_, node("z", kind, {{"source", source.string()}, {"target", target.string()}}))
          .message;
    } catch (const std::exception& e) {
      return std::string("failed: ") + e.what();
    }
  }

  fs::path dir_;
  std::stop_source stop_;
  RpaExecutionContext ctx_{app_.app(), "exec-zip", "wf-zip0001", stop_.get_token(), {},
                           std::nullopt};
};

TEST_F(ZipNodes, RoundTripOfAFolderTree) {
  fs::path tree = dir_ / "tree";
  fs::create_directories(tree / "sub");
  util::write_file(tree / "a.txt", "alpha");
  util::write_file(tree / "sub" / "b.bin", std::string("\0\x01\x02", 3));
  fs::create_directories(tree / "empty");
  fs::path archive = dir_ / "out" / "t.zip";
  EXPECT_EQ(run("zipCompress", tree, archive), tree.string() + " → " + archive.string());

  auto reader = platform::ZipReader::from_file(archive);
  std::vector<std::string> names;
  for (const auto& entry : reader.list()) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "empty/", "sub/", "sub/b.bin"}));
  std::string bytes;
  ASSERT_TRUE(reader.read("sub/b.bin", bytes));
  EXPECT_EQ(bytes, std::string("\0\x01\x02", 3));

  fs::path unpacked = dir_ / "unpacked";
  fs::create_directories(unpacked);
  util::write_file(unpacked / "a.txt", "old");
  util::write_file(unpacked / "keep.txt", "kept");
  EXPECT_EQ(run("zipExtract", archive, unpacked), archive.string() + " → " + unpacked.string());
  EXPECT_EQ(util::read_file(unpacked / "a.txt"), "alpha");
  EXPECT_EQ(util::read_file(unpacked / "sub" / "b.bin"), std::string("\0\x01\x02", 3));
  EXPECT_EQ(util::read_file(unpacked / "keep.txt"), "kept");
  EXPECT_TRUE(fs::is_directory(unpacked / "empty"));
  std::size_t count = 0;
  for (auto it = fs::recursive_directory_iterator(unpacked); it != fs::recursive_directory_iterator(); ++it)
    ++count;
  EXPECT_EQ(count, 5u);  // a.txt, keep.txt, empty, sub, sub/b.bin: no staging left behind

  // A single file goes in under its own name.
  fs::path single = dir_ / "single.zip";
  EXPECT_EQ(run("zipCompress", tree / "a.txt", single), (tree / "a.txt").string() + " → " + single.string());
  auto one = platform::ZipReader::from_file(single);
  ASSERT_EQ(one.list().size(), 1u);
  EXPECT_EQ(one.list()[0].name, "a.txt");
}

// The user's folders of the staging folders' name form, two minutes old, are the user's: an
// extraction beside them keeps them and what they hold.
TEST_F(ZipNodes, AnExtractionKeepsTheUsersFoldersNamedLikeItsStaging) {
  fs::path target = dir_ / "target";
  const auto two_minutes_ago = fs::file_time_type::clock::now() - std::chrono::minutes(2);
  for (const char* name : {".extracting-ab12cd", ".extracting-0badcafe"}) {
    fs::create_directories(target / name);
    util::write_file(target / name / "notes.txt", name);
    fs::last_write_time(target / name, two_minutes_ago);
  }
  platform::ZipWriter writer;
  writer.add_file("new.txt", "new");
  util::write_file(dir_ / "one.zip", writer.finish());
  EXPECT_EQ(run("zipExtract", dir_ / "one.zip", target),
            (dir_ / "one.zip").string() + " → " + target.string());
  EXPECT_EQ(util::read_file(target / "new.txt"), "new");
  for (const char* name : {".extracting-ab12cd", ".extracting-0badcafe"})
    EXPECT_EQ(util::read_file(target / name / "notes.txt"), name);
}

TEST_F(ZipNodes, UnsafeNamesAndBadInputsAreRefused) {
  for (const char* name : {"../evil.txt", "ok/../../evil.txt", "/tmp/rpa-zip-absolute-evil.txt"}) {
    platform::ZipWriter writer;
    writer.add_file("first.txt", "1");
    writer.add_file(name, "evil");
    fs::path archive = dir_ / "bad.zip";
    util::write_file(archive, writer.finish());
    fs::path target = dir_ / "target" / "inner";
    EXPECT_EQ(run("zipExtract", archive, target), "failed: 压缩包包含不安全的路径") << name;
    EXPECT_FALSE(fs::exists(dir_ / "target" / "evil.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
    EXPECT_FALSE(fs::exists("/tmp/rpa-zip-absolute-evil.txt"));
    EXPECT_FALSE(fs::exists(target / "first.txt"));
  }
  util::write_file(dir_ / "notzip.zip", "plain text");
  EXPECT_EQ(run("zipExtract", dir_ / "notzip.zip", dir_ / "x").rfind("failed: 压缩包格式不正确：", 0), 0u);
  EXPECT_EQ(run("zipExtract", dir_ / "missing.zip", dir_ / "x").rfind("failed: 打开压缩包失败：", 0), 0u);
  EXPECT_EQ(run("zipCompress", dir_ / "missing", dir_ / "m.zip").rfind("failed: 读取 ", 0), 0u);
  EXPECT_EQ(run("zipCompress", "", dir_ / "m.zip"), "failed: 路径不能为空");
}

TEST_F(ZipNodes, AnEntryThatCannotTakeItsPlaceLeavesTheTargetAsItWas) {
  // "a.txt" would replace a file, "sub" is a folder in the target: refused before either moves.
  platform::ZipWriter writer;
  writer.add_file("a.txt", "new");
  writer.add_file("fresh.txt", "fresh");
  writer.add_file("sub", "a file where a folder is");
  fs::path archive = dir_ / "clash.zip";
  util::write_file(archive, writer.finish());
  fs::path target = dir_ / "target";
  fs::create_directories(target / "sub");
  util::write_file(target / "a.txt", "old");
  util::write_file(target / "sub" / "kept.txt", "kept");

  EXPECT_EQ(run("zipExtract", archive, target),
            "failed: 创建 " + (target / "sub").string() + " 失败：Is a directory");
  EXPECT_EQ(util::read_file(target / "a.txt"), "old");
  EXPECT_EQ(util::read_file(target / "sub" / "kept.txt"), "kept");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(target)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub"}));  // no fresh.txt, no staging
}

}  // namespace
}  // namespace halcyra::rpa
