// The record a folder copy keeps of its hidden tree holds it whatever happens: the target's
// folder renamed away (and made again) while the copy runs, by a kill or by a failure; a data
// folder on a full disk. After the next start nothing hidden stays and no record is empty.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/file_fixture.hpp"
#include "tests/support/full_disk.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/files_tree.hpp"

namespace halcyra::util {
namespace {

namespace fs = std::filesystem;
using halcyra::testing::names_in;
using halcyra::testing::read_file;
using halcyra::testing::TempDir;
using halcyra::testing::write_file;

// What the hook does once everything is copied: the target's folder renamed away and made
// again, and then the copy killed or let go on.
fs::path target_folder;
bool kill_after_move = false;
void move_the_target_folder(detail::TreeStep step) {
  if (step != detail::TreeStep::copied) return;
  fs::rename(target_folder, target_folder.string() + ".moved");
  fs::create_directories(target_folder);
  if (kill_after_move) ::kill(::getpid(), SIGKILL);
}

// Every name below the top, hidden ones included.
std::vector<std::string> everything_below(const fs::path& top) {
  std::vector<std::string> out;
  for (fs::recursive_directory_iterator it(top), end; it != end; ++it)
    out.push_back(fs::relative(it->path(), top).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TreeRecords, ACopyWhoseTargetFolderMovesLeavesNothingHiddenWhereverItWent) {
  for (bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed after the move" : "going on after the move");
    TempDir dir;
    set_older_copies_folder(dir.path() / "records");
    const fs::path source = dir.path() / "source";
    write_file(source / "a.txt", "A");
    write_file(source / "sub" / "b.bin", std::string(1 << 20, 'b'));
    target_folder = dir.path() / "place";
    fs::create_directories(target_folder);
    kill_after_move = killed;
    detail::set_tree_hook_for_tests(move_the_target_folder);
    if (killed) {
      ASSERT_TRUE(halcyra::testing::killed_in_child(
          [&] { copy_tree_atomically(source, target_folder / "copy"); }));
      EXPECT_EQ(names_in(dir.path() / "records").size(), 1u);
      // The next start finds the tree in the folder's new place, by the folder's identity.
      EXPECT_EQ(remove_recorded_temporaries().size(), 1u);
    } else {
      EXPECT_THROW(copy_tree_atomically(source, target_folder / "copy"), FileError);
    }
    detail::set_tree_hook_for_tests(nullptr);
    EXPECT_EQ(everything_below(target_folder.string() + ".moved"), std::vector<std::string>{});
    EXPECT_EQ(everything_below(target_folder), std::vector<std::string>{});
    EXPECT_EQ(names_in(dir.path() / "records"), std::vector<std::string>{});
    EXPECT_EQ(read_file(source / "a.txt"), "A");
    halcyra::testing::use_own_recovery_folder();
  }
}

TEST(TreeRecords, ACopyKilledWithTheDataFolderOnAFullDiskLeavesNoEmptyRecordAndNothingHidden) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  const fs::path source = dir.path() / "source", target = dir.path() / "place";
  write_file(source / "a.txt", "A");
  write_file(source / "b.bin", std::string(4 << 20, 'b'));
  fs::create_directories(target);
  // The recovery folder made before the disk filled, and not.
  for (bool made_before : {true, false}) {
    SCOPED_TRACE(made_before ? "the recovery folder there" : "no recovery folder yet");
    const std::string report = halcyra::testing::run_on_own_tmpfs(data, "1m", [&] {
      set_older_copies_folder(data / "recovery");
      if (made_before) fs::create_directories(data / "recovery");
      halcyra::testing::fill_disk(data);
      std::string out;
      kill_after_move = false;
      const bool killed = halcyra::testing::killed_in_child([&] {
        detail::set_tree_hook_for_tests(
            [](detail::TreeStep) { ::kill(::getpid(), SIGKILL); });
        copy_tree_atomically(source, target / "copy");
      });
      // Refused at once (no record can be written), or recorded whole and killed.
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(data / "recovery", ec))
        if (fs::file_size(entry.path()) == 0) out += "an empty record " + entry.path().string() + "\n";
      remove_recorded_temporaries();
      if (!names_in(target).empty()) out += "left beside the target: " + names_in(target)[0] + "\n";
      if (killed && !fs::exists(data / "recovery")) out += "killed with no record\n";
      return out.empty() ? std::string("ok") : out;
    });
    if (report.starts_with(halcyra::testing::kNoPrivateMount)) GTEST_SKIP() << report;
    EXPECT_EQ(report, "ok");
    EXPECT_EQ(names_in(target), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace halcyra::util
