// The explorer's renames, cuts and copies where a name or a file system works against them: a
// name held by a dangling link or taken by another program at the same moment is never
// replaced; a cut of a folder with several names of one file moves them all; a failed copy
// leaves no folder it made; copies and cuts onto FAT (fusefat) arrive whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "features/zulk_fs/paths.hpp"
#include "tests/support/fat_mount.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::zulk_fs {
namespace {

namespace fs = std::filesystem;
using namespace halcyra::testing;

// A rename and a same-disk cut as the explorer's commands run them: the error, or "".
struct Move {
  const char* name;
  std::function<std::string(const fs::path&, const fs::path&)> run;
};

const std::vector<Move>& moves() {
  static const std::vector<Move> all = {
      {"rename",
       [](const fs::path& from, const fs::path& to) {
         return rename_path(from.string(), to.string(), 1, false).error.value_or("");
       }},
      {"cut",
       [](const fs::path& from, const fs::path& to) {
         return cut_path(from.string(), to.string(), 1, false).error.value_or("");
       }},
  };
  return all;
}

// Each regular file below the top with its bytes.
std::map<std::string, std::string> files_below(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (fs::recursive_directory_iterator it(top), end; it != end; ++it)
    if (it->is_regular_file() && !it->is_symlink())
      out[fs::relative(it->path(), top).string()] = read_file(it->path());
  return out;
}

TEST(TransferNames, ANameHeldByADanglingLinkIsRefused) {
  TempDir dir;
  for (const Move& move : moves()) {
    for (bool folder : {false, true}) {
      SCOPED_TRACE(std::string(move.name) + (folder ? " of a folder" : " of a file"));
      const fs::path source = dir.path() / "source", target = dir.path() / "target";
      if (folder) write_file(source / "inside.txt", "mine");
      else write_file(source, "mine");
      fs::create_symlink(dir.path() / "nowhere", target);
      EXPECT_NE(move.run(source, target), "");
      EXPECT_TRUE(fs::is_symlink(target));
      EXPECT_EQ(fs::read_symlink(target), dir.path() / "nowhere");
      EXPECT_TRUE(fs::exists(source));
      fs::remove_all(source);
      fs::remove(target);
    }
  }
}

// Another program that creates the name (only while it is free) once told to go, at the moment
// the explorer moves a file there; exits 0 when it made it.
pid_t racer(const fs::path& name, int go) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    char c;
    while (::read(go, &c, 1) < 0 && errno == EINTR) {
    }
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) ::_exit(1);
    const bool wrote = ::write(fd, "theirs", 6) == 6;
    ::close(fd);
    ::_exit(wrote ? 0 : 2);
  }
  return pid;
}

TEST(TransferNames, ANameAnotherProgramTakesAtTheSameMomentIsNeverReplaced) {
  TempDir dir;
  constexpr int kRounds = 400;
  for (const Move& move : moves()) {
    SCOPED_TRACE(move.name);
    int replaced = 0, theirs = 0;
    for (int round = 0; round < kRounds; ++round) {
      const fs::path source = dir.path() / ("ours-" + std::to_string(round));
      const fs::path target = dir.path() / ("name-" + std::to_string(round));
      write_file(source, "ours");
      int go[2];
      ASSERT_EQ(::pipe(go), 0);
      const pid_t pid = racer(target, go[0]);
      ::close(go[0]);
      ASSERT_EQ(::write(go[1], "g", 1), 1);
      ::close(go[1]);
      const std::string error = move.run(source, target);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2);
      if (WEXITSTATUS(status) == 0) {  // the other program made its file: it keeps it
        ++theirs;
        if (read_file(target) != "theirs") ++replaced;
        EXPECT_NE(error, "");
        EXPECT_EQ(read_file(source), "ours");
      } else {
        EXPECT_EQ(error, "");
        EXPECT_EQ(read_file(target), "ours");
      }
      fs::remove(source);
      fs::remove(target);
    }
    EXPECT_EQ(replaced, 0) << "of " << theirs << " files the other program made";
  }
}

// A folder on a second file system (/dev/shm), removed at the end; empty where there is none.
struct Away {
  fs::path path;
  explicit Away(const fs::path& here) {
    struct stat a {}, b {};
    if (::stat(here.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
      return;
    path = fs::path("/dev/shm") / ("names-" + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~Away() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

TEST(TransferNames, ACutOfSeveralNamesOfOneFileMovesThemAllAndSucceeds) {
  TempDir dir;
  Away away(dir.path());
  if (away.path.empty()) GTEST_SKIP() << "no second file system at /dev/shm";
  util::set_older_copies_folder(dir.path() / "records");
  const fs::path source = dir.path() / "linked";
  write_file(source / "a.txt", "shared");
  fs::create_hard_link(source / "a.txt", source / "b.txt");
  fs::create_directories(source / "sub");
  fs::create_hard_link(source / "a.txt", source / "sub" / "c.txt");
  write_file(source / "own.txt", "own");
  // Its times kept with it.
  const auto old_time = fs::last_write_time(source / "own.txt") - std::chrono::hours(24 * 400);
  fs::last_write_time(source / "own.txt", old_time);
  const FileCutResult cut = cut_path(source.string(), (away.path / "moved").string(), 4, true);
  EXPECT_TRUE(cut.success) << cut.error.value_or("");
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(files_below(away.path / "moved"),
            (std::map<std::string, std::string>{{"a.txt", "shared"}, {"b.txt", "shared"},
                                                {"own.txt", "own"}, {"sub/c.txt", "shared"}}));
  EXPECT_EQ(fs::last_write_time(away.path / "moved" / "own.txt"), old_time);
  halcyra::testing::use_own_recovery_folder();
}

TEST(TransferNames, AFailedCopyOrCutLeavesNoFolderItMade) {
  TempDir dir;
  Away away(dir.path());
  util::set_older_copies_folder(dir.path() / "records");
  const fs::path source = dir.path() / "with-pipe";
  write_file(source / "a.txt", "A");
  ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path under;  // where the missing folders would be made
    bool cut;
  };
  std::vector<Case> cases = {{"a copy", dir.path(), false}};
  if (!away.path.empty()) cases.push_back({"a cut onto another file system", away.path, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = (c.under / "new1" / "new2" / "copy").string();
    const std::string error =
        c.cut ? cut_path(source.string(), target, 1, true).error.value_or("")
              : copy_path(source.string(), target).error.value_or("");
    EXPECT_NE(error, "");
    EXPECT_FALSE(fs::exists(c.under / "new1"));
    EXPECT_EQ(read_file(source / "a.txt"), "A");
  }
  halcyra::testing::use_own_recovery_folder();
}

TEST(TransferNames, AFolderCopyAndCutOntoFatArriveWhole) {
  TempDir dir;
  FatMount fat(dir.path());
  if (!fat.mounted()) GTEST_SKIP() << "no FAT file system through fusefat here";
  util::set_older_copies_folder(dir.path() / "records");
  const std::map<std::string, std::string> content = {
      {"a.txt", "A"}, {"sub/b.txt", "B"}, {"sub/deeper/c.txt", std::string(100, 'c')}};
  const fs::path source = dir.path() / "tree";
  for (const auto& [name, bytes] : content) write_file(source / name, bytes);
  ::chmod((source / "sub").c_str(), 0750);

  const FileCopyResult copy = copy_path(source.string(), (fat.path() / "copy").string());
  EXPECT_TRUE(copy.success) << copy.error.value_or("");
  EXPECT_EQ(files_below(fat.path() / "copy"), content);
  const FileCutResult cut = cut_path(source.string(), (fat.path() / "moved").string(), 3, true);
  EXPECT_TRUE(cut.success) << cut.error.value_or("");
  EXPECT_EQ(files_below(fat.path() / "moved"), content);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(names_in(fat.path()), (std::vector<std::string>{"copy", "moved"}));
  EXPECT_EQ(util::remove_recorded_temporaries(), std::vector<std::string>{});
  halcyra::testing::use_own_recovery_folder();
}

}  // namespace
}  // namespace halcyra::zulk_fs
