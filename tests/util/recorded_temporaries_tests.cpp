// Temporaries that a kill left: a program's output written by name (a killed back end's ffmpeg)
// is recorded before the program starts and removed by the next start; a twin (a temporary
// whose second name, the target's, was made by a link before the kill) loses its temporary name
// at the next write into the folder or at the start, the target whole; a job's working folder
// goes with the next start unless a running job holds it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/util/simulated_file_systems.hpp"
#include "util/files.hpp"
#include "util/files_older_copies.hpp"
#include "util/files_scratch.hpp"

namespace halcyra::util {
namespace {

namespace fs = std::filesystem;
using halcyra::testing::names_in;
using halcyra::testing::read_file;
using halcyra::testing::TempDir;

// Runs the body in a forked child that is killed at its end, if not before (by itself, or by the
// hook at a step).
void killed(const std::function<void()>& body) {
  EXPECT_TRUE(halcyra::testing::killed_in_child([&] {
    body();
    ::kill(::getpid(), SIGKILL);
  })) << "the child ended by itself";
}

TEST(RecordedTemporaries, AProgramsHiddenOutputIsGoneAfterTheNextStart) {
  for (const testing::FileSystem& system : testing::kFileSystems) {
    SCOPED_TRACE(system.name);
    testing::Simulated simulated(system);
    TempDir dir;
    set_older_copies_folder(dir.path() / "recovery");
    const fs::path folder = dir.path() / "frames";
    fs::create_directories(folder);
    halcyra::testing::write_file(folder / "older.png", "the older frame");
    // The program writes its whole output and the back end is killed before it publishes it (a
    // new file and an older one, of extensions apart: a new file's is taken over by the next
    // program's write of its extension into the folder).
    for (const char* name : {"clip.mp4", "older.png"})
      killed([&] {
        ProgramOutput output(folder / name);
        halcyra::testing::write_file(output.path(), "a frame");
        ::kill(::getpid(), SIGKILL);  // while it is still unpublished
      });
    EXPECT_EQ(names_in(folder).size(), 3u);
    EXPECT_EQ(remove_recorded_temporaries().size(), 2u);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"older.png"});
    EXPECT_EQ(read_file(folder / "older.png"), "the older frame");
    EXPECT_EQ(names_in(dir.path() / "recovery"), std::vector<std::string>{});
    halcyra::testing::use_own_recovery_folder();
  }
}

// A running writer's output is never taken: it holds its lock.
TEST(RecordedTemporaries, TheStartLeavesARunningWritersOutput) {
  TempDir dir;
  set_older_copies_folder(dir.path() / "recovery");
  ProgramOutput output(dir.path() / "frame.png");
  halcyra::testing::write_file(output.path(), "a frame");
  EXPECT_EQ(remove_recorded_temporaries(), std::vector<std::string>{});
  output.publish();
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"frame.png", "recovery"}));
  EXPECT_EQ(names_in(dir.path() / "recovery"), std::vector<std::string>{});
  halcyra::testing::use_own_recovery_folder();
}

void kill_at_first_name_removal(detail::CommitStep step) {
  if (step == detail::CommitStep::first_name_removal) ::kill(::getpid(), SIGKILL);
}

// A file system without the rename that replaces nothing but with links (ntfs-3g): a new file
// (a key, a backup) killed between its second name and the removal of its first.
TEST(RecordedTemporaries, ATwinLeftByAKillIsTakenOverByTheNextWriteAndTheStart) {
  testing::Simulated simulated({"links, no exclusive rename", {.unnamed_files = true, .exclusive_rename = true}});
  struct Case {
    const char* then;
    std::function<void(const fs::path& folder)> run;
  };
  const Case cases[] = {
      {"the next write into the folder",
       [](const fs::path& folder) { replace_file_atomically(folder / "other.txt", "other"); }},
      {"the start", [](const fs::path&) { EXPECT_EQ(remove_recorded_temporaries().size(), 1u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.then);
    TempDir dir;
    set_older_copies_folder(dir.path() / "recovery");
    const fs::path folder = dir.path() / "keys";
    fs::create_directories(folder);
    killed([&] {
      detail::set_commit_hook_for_tests(kill_at_first_name_removal);
      replace_file_atomically(folder / "k.key", "the key", ReplaceOptions{.create_only = true});
    });
    ASSERT_EQ(names_in(folder).size(), 2u);
    struct stat st {};
    ASSERT_EQ(::stat((folder / "k.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    c.run(folder);
    for (const std::string& name : names_in(folder)) EXPECT_FALSE(name.starts_with(".")) << name;
    EXPECT_EQ(read_file(folder / "k.key"), "the key");
    ASSERT_EQ(::stat((folder / "k.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_FALSE(is_replacement_temporary_file(folder / "k.key"));
    halcyra::testing::use_own_recovery_folder();
  }
}

// A job's working folder (a program's profile, a browser's downloads) left by a killed back end
// goes with the next start, read-only folders in it too; one a running job holds stays, and goes
// with its job.
TEST(ScratchFolders, AKilledJobsFolderGoesWithTheNextStartAndARunningOneStays) {
  TempDir dir;
  set_older_copies_folder(dir.path() / "recovery");
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  killed([&] {
    ScratchFolder folder(work, "job-");
    halcyra::testing::write_file(folder.path() / "profile" / "Cookies", "the user's session");
    ::chmod((folder.path() / "profile").c_str(), 0500);
    ::kill(::getpid(), SIGKILL);
  });
  {
    ScratchFolder running(work, "job-");
    struct stat st {};
    ASSERT_EQ(::stat(running.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(names_in(work).size(), 2u);
    const std::vector<std::string> removed = remove_recorded_temporaries();
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_NE(removed[0], running.path().string());
    EXPECT_EQ(names_in(work), std::vector<std::string>{running.path().filename().string()});
  }
  EXPECT_EQ(names_in(work), std::vector<std::string>{});
  EXPECT_EQ(names_in(dir.path() / "recovery"), std::vector<std::string>{});
  halcyra::testing::use_own_recovery_folder();
}

// A record made before its folder (a kill between the two, or right after the folder was made):
// only an empty folder is taken, and never in the record's first minute, when a running job may
// be about to lock it.
TEST(ScratchFolders, ARecordOfOneToComeTakesOnlyAnEmptyFolderOnceAMinuteOld) {
  struct Case {
    const char* what;
    bool holds_a_file;
    bool minute_old;
    bool folder_goes;
    bool record_goes;
  };
  const Case cases[] = {
      {"empty, a minute old", false, true, true, true},
      {"holding a file, a minute old", true, true, false, true},
      {"empty, just made", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    set_older_copies_folder(dir.path() / "recovery");
    const fs::path folder = dir.path() / ".copy.tmp-0badf00d";
    record_temporary_to_come(folder.string());
    fs::create_directories(folder);
    if (c.holds_a_file) halcyra::testing::write_file(folder / "mine.txt", "mine");
    if (c.minute_old) {
      const timespec old[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
      for (const std::string& name : names_in(dir.path() / "recovery"))
        ::utimensat(AT_FDCWD, (dir.path() / "recovery" / name).c_str(), old, 0);
    }
    remove_recorded_temporaries();
    EXPECT_EQ(fs::exists(folder), !c.folder_goes);
    EXPECT_EQ(names_in(dir.path() / "recovery").empty(), c.record_goes);
    halcyra::testing::use_own_recovery_folder();
  }
}

// A socket a child makes under a name known before it starts (LibreOffice's single-instance
// pipe), recorded to come: what a kill left goes with the next start once its record is a minute
// old; a young record's stays, and a socket that no record names stays whatever its name.
TEST(RecordedTemporaries, AChildsRecordedSocketGoesAtTheNextStart) {
  struct Case {
    const char* what;
    bool recorded;
    bool minute_old;
    bool goes;
  };
  const Case cases[] = {
      {"recorded, a minute old", true, true, true},
      {"recorded, just made", true, false, false},
      {"not recorded", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    set_older_copies_folder(dir.path() / "recovery");
    fs::create_directories(dir.path() / "recovery");
    const fs::path socket_path = dir.path() / "OSL_PIPE_0_SingleOfficeIPC_1a2b";
    if (c.recorded) record_temporary_to_come(socket_path.string());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    if (c.minute_old) {
      const timespec old[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
      for (const std::string& name : names_in(dir.path() / "recovery"))
        ::utimensat(AT_FDCWD, (dir.path() / "recovery" / name).c_str(), old, 0);
    }
    remove_recorded_temporaries();
    EXPECT_EQ(fs::exists(fs::symlink_status(socket_path)), !c.goes);
    halcyra::testing::use_own_recovery_folder();
  }
}

}  // namespace
}  // namespace halcyra::util
