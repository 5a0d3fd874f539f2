// Saves written in place (a writable file in a read-only folder, a bind-mounted file), killed at
// each point of the save: after the next start the file is whole, old or new, the log names each
// restore, and no older copy is left that is not needed; a file someone else changed since keeps
// its copy and is left as it is; a failure part-way puts the older content back at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::util {
namespace {

namespace fs = std::filesystem;
using halcyra::testing::names_in;
using halcyra::testing::read_file;
using halcyra::testing::TempDir;

// Where the forked save dies: at the nth time the step is reached.
detail::CommitStep kill_step = detail::CommitStep::in_place;
int kill_count = 1;
void kill_at_nth(detail::CommitStep step) {
  if (step == kill_step && --kill_count == 0) ::kill(::getpid(), SIGKILL);
}

// Saves the text over the target in a forked child killed at the point; whether it was killed.
bool save_killed(const fs::path& target, const std::string& text, detail::CommitStep step, int nth) {
  return halcyra::testing::killed_in_child([&] {
    kill_step = step;
    kill_count = nth;
    detail::set_commit_hook_for_tests(kill_at_nth);
    replace_file_atomically(target, text);
  });
}

// The older copies' folder's entries that belong to saves (the records of temporaries aside).
std::vector<std::string> copies_in(const fs::path& copies) {
  std::vector<std::string> out;
  for (const std::string& name : names_in(copies))
    if (!name.starts_with("temporary-")) out.push_back(name);
  return out;
}

struct KillPoint {
  const char* name;
  detail::CommitStep step;
  int nth;
  bool torn;  // the kill leaves the file neither old nor new, so the start restores it
};

// 2 MiB of older content, 3.5 MiB of new (four pieces of 1 MiB written in place), and a new
// content shorter than the older one, killed once every piece went over it (not yet cut).
const KillPoint kPoints[] = {
    {"while the older copy is written", detail::CommitStep::keep, 1, false},
    {"after the first piece", detail::CommitStep::in_place, 1, true},
    {"after the second piece", detail::CommitStep::in_place, 2, true},
    {"after the third piece", detail::CommitStep::in_place, 3, true},
    {"after the last piece", detail::CommitStep::in_place, 4, false},
};

// Puts the text back into the same file (its folder takes no new name, or it is a mount point).
void write_over(const fs::path& target, const std::string& text) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC);
  write_all(fd, text);
  ::close(fd);
}

// Each kill point, then what the next start does; as an ordinary user, whom the read-only folder
// refuses a new file.
std::string kill_points_report(const fs::path& target, const fs::path& copies,
                               const std::string& old_text, const std::string& new_text,
                               const std::function<void()>& reset) {
  std::string out;
  for (const KillPoint& point : kPoints) {
    reset();
    const std::string where = std::string(point.name) + ": ";
    if (!save_killed(target, new_text, point.step, point.nth)) out += where + "not killed\n";
    const std::string left = read_file(target);
    if (point.torn && (left == old_text || left == new_text)) out += where + "not torn\n";
    const std::vector<std::string> said = restore_interrupted_saves_in_place();
    const std::string now = read_file(target);
    if (now != old_text && now != new_text) out += where + "the file is not whole after the start\n";
    if (point.torn) {
      if (now != old_text) out += where + "not restored\n";
      if (said.size() != 1 || said[0].find("restored the older content of " + target.string()) != 0)
        out += where + "the log says " + (said.empty() ? "nothing" : said[0]) + "\n";
    } else if (!said.empty()) {
      out += where + "the log says " + said[0] + "\n";
    }
    for (const std::string& name : copies_in(copies)) out += where + "left " + name + "\n";
  }
  // Whole and finished saves leave no copy either.
  reset();
  replace_file_atomically(target, new_text);
  if (read_file(target) != new_text) out += "the save did not land\n";
  for (const std::string& name : copies_in(copies)) out += "a finished save left " + name + "\n";
  return out.empty() ? "ok" : out;
}

TEST(InPlaceSaves, AKilledSaveOfAFileInAReadOnlyFolderIsWholeAfterTheNextStart) {
  TempDir dir;
  const fs::path folder = dir.path() / "shared", target = folder / "notes.txt";
  const fs::path copies = dir.path() / "recovery";
  const std::string old_text(2u << 20, 'o'), new_text((7u << 20) / 2, 'n'), short_text(5000, 's');
  halcyra::testing::write_file(target, old_text);
  halcyra::testing::open_up(dir.path());
  ::chmod(folder.c_str(), 0555);
  const std::string report = halcyra::testing::run_unprivileged([&]() -> std::string {
    if (::access(folder.c_str(), W_OK) == 0) return "the folder takes new files";
    set_older_copies_folder(copies);
    const auto reset = [&] { write_over(target, old_text); };
    try {
      std::string out = kill_points_report(target, copies, old_text, new_text, reset);
      // Shorter new content killed once it is all over the older one, before the cut.
      reset();
      if (!save_killed(target, short_text, detail::CommitStep::in_place, 1)) out += "not killed\n";
      restore_interrupted_saves_in_place();
      if (read_file(target) != old_text) out += "the shorter save was not undone\n";
      return out;
    } catch (const std::exception& e) {
      return std::string("threw: ") + e.what();
    }
  });
  ::chmod(folder.c_str(), 0755);
  if (report == "the folder takes new files") GTEST_SKIP() << "cannot drop to an ordinary user";
  EXPECT_EQ(report, "ok");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"notes.txt"});
}

// A file someone else wrote after the kill is theirs: left as it is, the copy kept and named in
// the log once; a failure part-way puts the older content back at once and keeps nothing.
TEST(InPlaceSaves, AFileChangedSinceKeepsItsCopyAndAFailurePutsTheOlderContentBack) {
  TempDir dir;
  const fs::path folder = dir.path() / "shared", target = folder / "notes.txt";
  const fs::path copies = dir.path() / "recovery";
  const std::string old_text(2u << 20, 'o'), new_text(3u << 20, 'n');
  halcyra::testing::write_file(target, old_text);
  halcyra::testing::open_up(dir.path());
  ::chmod(folder.c_str(), 0555);
  const std::string report = halcyra::testing::run_unprivileged([&]() -> std::string {
    if (::access(folder.c_str(), W_OK) == 0) return "the folder takes new files";
    set_older_copies_folder(copies);
    std::string out;
    try {
      if (!save_killed(target, new_text, detail::CommitStep::in_place, 1)) out += "not killed\n";
      const int fd = ::open(target.c_str(), O_WRONLY);
      if (::pwrite(fd, "theirs", 6, 1500000) != 6) out += "could not write\n";
      ::close(fd);
      const std::string theirs = read_file(target);
      std::vector<std::string> said = restore_interrupted_saves_in_place();
      std::vector<std::string> kept = copies_in(copies);
      if (read_file(target) != theirs) out += "their change was undone\n";
      if (kept.size() != 2) out += "the copy and its record are not both kept\n";
      const std::string copy = kept.empty() ? "?" : (copies / kept[0]).string();
      if (said.size() != 1 || said[0].find("changed since; its older content is kept at " + copy) ==
                                  std::string::npos)
        out += "the log says " + (said.empty() ? std::string("nothing") : said[0]) + "\n";
      else if (read_file(copy) != old_text) out += "the copy is not the older content\n";
      if (!restore_interrupted_saves_in_place().empty()) out += "said again at the next start\n";
      for (const std::string& name : kept) fs::remove(copies / name);

      // A failure after the first piece: answered, and the older content back.
      halcyra::testing::write_file(target, old_text);
      detail::set_commit_hook_for_tests([](detail::CommitStep step) {
        if (step == detail::CommitStep::in_place) throw FileError(EIO);
      });
      try {
        replace_file_atomically(target, new_text);
        out += "the save went through\n";
      } catch (const FileError& e) {
        if (std::string(e.what()).find("failed part-way; its older content was put back") ==
            std::string::npos)
          out += std::string("answered ") + e.what() + "\n";
      }
      detail::set_commit_hook_for_tests(nullptr);
      if (read_file(target) != old_text) out += "the older content is not back\n";
      for (const std::string& name : copies_in(copies)) out += "left " + name + "\n";
    } catch (const std::exception& e) {
      out += std::string("threw: ") + e.what() + "\n";
    }
    return out.empty() ? "ok" : out;
  });
  ::chmod(folder.c_str(), 0755);
  if (report == "the folder takes new files") GTEST_SKIP() << "cannot drop to an ordinary user";
  EXPECT_EQ(report, "ok");
}

// A file bind-mounted onto the target's name, which no rename can replace, at each kill point.
TEST(InPlaceSaves, AKilledSaveOfABindMountedFileIsWholeAfterTheNextStart) {
  TempDir dir;
  const fs::path folder = dir.path() / "etc", target = folder / "app.conf";
  const fs::path mounted = dir.path() / "secret.conf", copies = dir.path() / "recovery";
  const std::string old_text(2u << 20, 'o'), new_text((7u << 20) / 2, 'n');
  halcyra::testing::write_file(target, "");
  halcyra::testing::write_file(mounted, old_text);
  const std::string report = halcyra::testing::run_in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("skip: unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(mounted.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return std::string("skip: mount: ") + std::strerror(errno);
    set_older_copies_folder(copies);
    const auto reset = [&] { write_over(target, old_text); };
    try {
      std::string out = kill_points_report(target, copies, old_text, new_text, reset);
      for (const std::string& name : names_in(folder))
        if (name != "app.conf") out += "left " + name + "\n";
      return out;
    } catch (const std::exception& e) {
      return std::string("threw: ") + e.what();
    }
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report;
  EXPECT_EQ(report, "ok");
}

}  // namespace
}  // namespace halcyra::util
