// A received file's partial copy (".NAME.receiving-<uuid>.part") that a kill leaves in any
// sub-folder of the destination: gone after the next start (its record), and swept by the
// receive server's start whatever its age, while an upload that runs keeps its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

    // The next start.
    util::remove_recorded_temporaries();
    EXPECT_EQ(files_under(dest.path()), std::vector<std::string>{"kept.txt"});
  }
  halcyra::testing::use_own_recovery_folder();
}

TEST(ReceivedPartials, TheServersSweepTakesEveryUnheldPartialInEverySubFolder) {
  testing::TempDir dest;
  const std::string uuid = "0123abcd-0123-4567-89ab-0123456789ab";
  fs::create_directories(dest.path() / "a" / "b");
  // Left by earlier builds (no name in it) and by this one, fresh, at three depths; a user's
  // file that only looks like one; a running upload's.
  testing::write_file(dest.path() / (".receiving-" + uuid + ".part"), "old form");
  testing::write_file(dest.path() / "a" / (".x.bin.receiving-" + uuid + ".part"), "fresh");
  testing::write_file(dest.path() / "a" / "b" / (".y.receiving-" + uuid + ".part"), "deep");
  testing::write_file(dest.path() / "a" / "b" / "receiving-notes.part", "mine");
  ReceivedFile running(dest.path(), "a/run.bin");
  running.create();
  running.write("r", 1);
  EXPECT_EQ(sweep_abandoned_parts(dest.path(), std::chrono::seconds(0)), 3u);
  const std::vector<std::string> left = files_under(dest.path());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[1], "a/b/receiving-notes.part");
  EXPECT_EQ(fs::path(left[0]).filename().string().rfind(".run.bin.receiving-", 0), 0u) << left[0];
  EXPECT_EQ(running.keep(), dest.path() / "a" / "run.bin");
  EXPECT_EQ(testing::read_file(dest.path() / "a" / "run.bin"), "r");
}

}  // namespace
}  // namespace halcyra::lan_transfer
