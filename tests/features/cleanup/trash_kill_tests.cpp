// Moves into the Trash killed mid-way in a process of their own: the next start removes the
// info file of a move whose entry never reached Trash/files, and no other (a user's info file
// without its entry stays, and so does every file of a finished move).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "features/cleanup/removal.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::cleanup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The info files whose entry is not in files/ (their names without ".trashinfo").
std::vector<std::string> stray_infos(const fs::path& trash) {
  std::vector<std::string> stray;
  std::error_code ec;
  for (fs::directory_iterator it(trash / "info", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().stem().string();
    if (!fs::exists(fs::symlink_status(trash / "files" / name))) stray.push_back(name);
  }
  return stray;
}

TEST(TrashMoves, AMoveKilledBeforeItsEntryArrivedLeavesNoInfoAfterTheNextStart) {
  testing::TempDir home, records;
  const fs::path data_home = home.path() / "share", root = home.path() / "marked";
  const fs::path trash = data_home / "Trash";
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  util::set_older_copies_folder(records.path());
  fs::create_directories(root);
  constexpr int kFiles = 2500;
  for (int i = 0; i < kFiles; ++i) testing::write_file(root / ("f" + std::to_string(i)), "x");
  // A user's own info file without its entry: not the program's to take.
  fs::create_directories(trash / "info");
  testing::write_file(trash / "info" / "theirs.trashinfo", "[Trash Info]\nPath=/theirs\n");

  int met = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t mover = ::fork();
    if (mover == 0) {
      for (int i = 0; i < kFiles; ++i) {
        const fs::path file = root / ("f" + std::to_string(i));
        if (fs::exists(file)) move_to_trash(root.string(), file.string());
      }
      ::_exit(0);
    }
    // Stopped at short intervals and looked at; killed once a move has its info file and not
    // yet its entry (or, failing that, after a while).
    bool killed = false;
    for (int look = 0; look < 4000 && !killed; ++look) {
      std::this_thread::sleep_for(std::chrono::microseconds(200 + 50 * round));
      ::kill(mover, SIGSTOP);
      int status = 0;
      if (::waitpid(mover, &status, WUNTRACED) != mover || !WIFSTOPPED(status)) break;
      const std::vector<std::string> stray = stray_infos(trash);
      if (stray.size() > 1 || look == 3999) {
        met += stray.size() > 1;
        ::kill(mover, SIGKILL);
        ::waitpid(mover, nullptr, 0);
        killed = true;
      } else {
        ::kill(mover, SIGCONT);
      }
    }
    if (!killed) ::waitpid(mover, nullptr, 0);

    // The next start.
    remove_info_of_interrupted_trash_moves();
    EXPECT_EQ(stray_infos(trash), std::vector<std::string>{"theirs"});
    EXPECT_EQ(testing::names_in(records.path()), std::vector<std::string>{});
  }
  EXPECT_GT(met, 0) << "no kill met a move between its info file and its entry";
  // Every file is in its folder or in the Trash, none lost.
  int in_trash = 0;
  std::error_code ec;
  for (fs::directory_iterator it(trash / "files", ec), end; !ec && it != end; it.increment(ec))
    ++in_trash;
  EXPECT_EQ(in_trash + static_cast<int>(testing::names_in(root).size()), kFiles);
  halcyra::testing::use_own_recovery_folder();
}

}  // namespace
}  // namespace halcyra::cleanup
