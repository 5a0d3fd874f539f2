// The merged content of a conflict is written beneath the repository opened once: a folder on
// the way swapped for a link to a folder outside, while resolves run, never leads a write or a
// temporary file out, and an unraced resolve still writes and stages the file. The .gitignore
// the back end appends to is the repository's own entry, never a link's target.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/folder_swapper.hpp"
#include "tests/features/zulk_git/suite/suite_fixture.hpp"

namespace halcyra::zulk_git::suite {
namespace {

namespace fs = std::filesystem;
using testing::SuiteGitTest;
using testing::read_text;

// Every entry under the folder with its content, links not followed.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string line = entry.path().lexically_relative(folder).string();
    if (entry.is_regular_file()) line += " = " + read_text(entry.path());
    entries.push_back(line);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

class ResolveBeneathTest : public SuiteGitTest {
 protected:
  // main and feature both change d/f.txt from the same base, merged into a conflict.
  void conflict_in_folder() {
    repo_.commit_file("d/f.txt", "base\n", "base");
    repo_.git({"checkout", "-q", "-b", "feature"});
    repo_.commit_file("d/f.txt", "theirs\n", "feature change");
    repo_.git({"checkout", "-q", "main"});
    repo_.commit_file("d/f.txt", "ours\n", "main change");
    json::Json merged = call("zulkGitMerge", {{"options", {{"target", "feature"}}}});
    ASSERT_TRUE(merged["conflicts"].get<bool>()) << merged.dump();
  }
  json::Json content_args(const std::string& text) {
    return {{"repoPath", repo_.root_text()},
            {"path", "d/f.txt"},
            {"strategy", "content"},
            {"content", text}};
  }
  testing::TempDir outside_dir_;
};

TEST_F(ResolveBeneathTest, AFolderSwappedForALinkNeverLeadsTheWriteOut) {
  conflict_in_folder();
  const fs::path outside = outside_dir_.path();
  std::ofstream(outside / "f.txt", std::ios::binary) << "outside\n";
  const std::vector<std::string> before = listing(outside);

  const fs::path d = repo_.root() / "d";
  const fs::path aside = repo_.root() / "d.real";
  halcyra::testing::FolderSwapper swapper(d, outside);
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    testing::InvokeResult result =
        app_.invoke("zulkGitResolveConflict", content_args("run " + std::to_string(i) + "\n"));
    if (!result.ok) ++refused;
  }
  swapper.stop();
  EXPECT_EQ(listing(outside), before) << "a write or a temporary went outside";

  // Unraced, the content is written and staged as before.
  std::error_code ec;
  if (fs::is_symlink(d)) fs::remove(d, ec);
  if (!fs::exists(d)) fs::rename(aside, d, ec);
  testing::InvokeResult calm = app_.invoke("zulkGitResolveConflict", content_args("merged\n"));
  ASSERT_TRUE(calm.ok) << calm.error;
  EXPECT_EQ(read_text(d / "f.txt"), "merged\n");
  EXPECT_EQ(repo_.git({"show", ":d/f.txt"}), "merged\n");
  EXPECT_EQ(repo_.git({"diff", "--name-only", "--diff-filter=U"}), "");
  EXPECT_EQ(listing(outside), before);
  RecordProperty("refused", refused);
}

TEST_F(ResolveBeneathTest, AFolderAlreadyALinkIsRefusedWithItsReason) {
  conflict_in_folder();
  const fs::path outside = outside_dir_.path();
  fs::create_directories(repo_.root() / "e");
  std::ofstream(outside / "f.txt", std::ios::binary) << "outside\n";
  // A link inside the repository that leads outside: the check already refuses it.
  fs::create_directory_symlink(outside, repo_.root() / "out");
  testing::InvokeResult result = app_.invoke(
      "zulkGitResolveConflict",
      {{"repoPath", repo_.root_text()}, {"path", "out/f.txt"}, {"strategy", "content"},
       {"content", "x"}});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(read_text(outside / "f.txt"), "outside\n");
}

// A .gitignore that is a link to a file outside is neither read nor appended through; a
// plain one still takes the pattern.
TEST_F(ResolveBeneathTest, AGitignoreThatIsALinkIsNotWrittenThrough) {
  const fs::path outside = outside_dir_.path() / "ignored";
  std::ofstream(outside, std::ios::binary) << "outside\n";
  fs::create_symlink(outside, repo_.root() / ".gitignore");
  EXPECT_EQ(reject("zulkGitAddToGitignore", {{"pattern", "build/"}}),
            "写入 .gitignore 失败: .gitignore 是符号链接");
  EXPECT_EQ(read_text(outside), "outside\n");
  fs::remove(repo_.root() / ".gitignore");
  EXPECT_EQ(call("zulkGitAddToGitignore", {{"pattern", "build/"}}), nullptr);
  EXPECT_EQ(read_text(repo_.root() / ".gitignore"), "build/\n");
}

}  // namespace
}  // namespace halcyra::zulk_git::suite
