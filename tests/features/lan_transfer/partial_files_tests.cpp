// A received file's partial copy (".NAME.receiving-<uuid>.part") that a kill leaves in any
// sub-folder of the destination: gone after the next start (its record), and swept by the
// receive server's start whatever its age, while an upload that runs keeps its own; a file of
// that form the program never recorded stays through both.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "features/lan_transfer/received_file.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::lan_transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every file under the folder, by its path below it.
std::vector<std::string> files_under(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) found.push_back(fs::relative(entry.path(), folder).string());
  std::sort(found.begin(), found.end());
  return found;
}

TEST(ReceivedPartials, AKilledReceiveLeavesNoPartialFileAfterTheNextStart) {
  testing::TempDir dest, records;
  util::set_older_copies_folder(records.path());
  testing::write_file(dest.path() / "kept.txt", "mine");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t receiver = ::fork();
    if (receiver == 0) {
      ReceivedFile file(dest.path(), "album/2026/photo.raw");
      file.create();
      const std::string block(1u << 20, 'p');
      for (int i = 0; i < 200; ++i) {
        file.write(block.data(), block.size());
        std::this_thread::sleep_for(1ms);
      }
      file.keep();
      ::_exit(0);
    }
    // Killed once its partial file has grown a while.
    bool growing = false;
    for (int i = 0; i < 5000 && !growing; ++i) {
      for (const std::string& name : files_under(dest.path()))
        if (name.find(".receiving-") != std::string::npos &&
            fs::file_size(dest.path() / name) > (std::uintmax_t{8} << 20) * (round + 1))
          growing = true;
      if (!growing) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(growing);
    ::kill(receiver, SIGKILL);
    ::waitpid(receiver, nullptr, 0);
    std::vector<std::string> left = files_under(dest.path());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(fs::path(left[0]).filename().string().rfind(".photo.raw.receiving-", 0), 0u)
        << left[0] << ": named for the file it stands for";

    // Before the next start another program leaves a partial file of the same form, which
    // the program never recorded: it stays through the start and the receive server's sweep.
    const fs::path theirs =
        dest.path() / "photos" / ".beach.jpg.receiving-0123abcd-0123-4567-89ab-0123456789ab.part";
    ASSERT_EQ(std::system(("mkdir -p " + theirs.parent_path().string() + " && echo theirs > '" +
                           theirs.string() + "' && touch -d '2 hours ago' '" + theirs.string() + "'")
                              .c_str()),
              0);

    // The next start, then the receive server's.
    util::remove_recorded_temporaries();
    sweep_abandoned_parts(dest.path(), std::chrono::seconds(0));
    EXPECT_EQ(files_under(dest.path()),
              (std::vector<std::string>{"kept.txt", fs::relative(theirs, dest.path()).string()}));
    fs::remove(theirs);
  }
  halcyra::testing::use_own_recovery_folder();
}

// The partial files of receives killed in other processes, their records left: the
// server's sweep takes each one, in every sub-folder, whatever its age; files of the same
// name's form that no record names (earlier builds', another program's, a user's) stay, and so
// does a running upload's.
TEST(ReceivedPartials, TheServersSweepTakesOnlyTheUnheldPartialsItsRecordsName) {
  testing::TempDir dest, records;
  util::set_older_copies_folder(records.path());
  const std::string uuid = "0123abcd-0123-4567-89ab-0123456789ab";
  fs::create_directories(dest.path() / "a" / "b");
  fs::create_directories(dest.path() / "photos");
  // The program's own, as a killed receive leaves them: made and recorded, then the writer gone.
  for (const char* relative : {"a/x.bin", "a/b/y"}) {
    const pid_t receiver = ::fork();
    if (receiver == 0) {
      ReceivedFile file(dest.path(), relative);
      file.create();
      file.write("part", 4);
      ::kill(::getpid(), SIGKILL);
    }
    ::waitpid(receiver, nullptr, 0);
  }
  // Never recorded here: an earlier build's form, another program's two hours old, a user's
  // file that only looks like one.
  testing::write_file(dest.path() / (".receiving-" + uuid + ".part"), "old form");
  const fs::path theirs = dest.path() / "photos" / (".beach.jpg.receiving-" + uuid + ".part");
  testing::write_file(theirs, "another program's");
  const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(theirs, two_hours_ago);
  testing::write_file(dest.path() / "a" / "b" / "receiving-notes.part", "mine");
  ReceivedFile running(dest.path(), "a/run.bin");
  running.create();
  running.write("r", 1);
  EXPECT_EQ(files_under(dest.path()).size(), 6u);
  EXPECT_EQ(sweep_abandoned_parts(dest.path(), std::chrono::seconds(0)), 2u);
  const std::vector<std::string> left = files_under(dest.path());
  ASSERT_EQ(left.size(), 4u);
  EXPECT_EQ(left[0], ".receiving-" + uuid + ".part");
  EXPECT_EQ(fs::path(left[1]).filename().string().rfind(".run.bin.receiving-", 0), 0u) << left[1];
  EXPECT_EQ(left[2], "a/b/receiving-notes.part");
  EXPECT_EQ(left[3], "photos/.beach.jpg.receiving-" + uuid + ".part");
  EXPECT_EQ(running.keep(), dest.path() / "a" / "run.bin");
  EXPECT_EQ(testing::read_file(dest.path() / "a" / "run.bin"), "r");
  // The next start of the program leaves another program's too.
  util::remove_recorded_temporaries();
  EXPECT_TRUE(fs::exists(theirs));
  halcyra::testing::use_own_recovery_folder();
}

}  // namespace
}  // namespace halcyra::lan_transfer
