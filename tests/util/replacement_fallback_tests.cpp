// The atomic writer on the file systems that cannot be mounted here: one without unnamed files
// (O_TMPFILE refused), where the new content is a named temporary beside the target, and one
// that refuses extended attributes too, where only the derived names mark a temporary as the
// program's. Each case also runs where unnamed files work, as the reference.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/store_files.hpp"
#include "features/zulk_fs/listing.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/util/simulated_file_systems.hpp"
#include "util/files.hpp"

namespace halcyra::util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halcyra::testing::read_file;
using halcyra::testing::TempDir;

using testing::FileSystem;
using testing::kFileSystems;
using testing::Simulated;

// The names in the folder of the form of a replacement's temporary, sorted.
std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder))
    if (is_replacement_temporary(entry.path().filename().string()))
      out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The one temporary in the folder of the target's name; empty when there is none.
fs::path temporary_of(const fs::path& folder, const std::string& target) {
  for (const std::string& name : temporaries_in(folder))
    if (is_replacement_temporary_of(name, target)) return folder / name;
  ADD_FAILURE() << "no temporary of " << target;
  return {};
}

std::size_t entries_in(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
}

std::uint32_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFFFFF;
}

// The mark's value on the file; empty when it has none.
std::string mark_on(const fs::path& file) {
  char value[256];
  const ssize_t n = ::lgetxattr(file.c_str(), kReplacementMark, value, sizeof value);
  return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string();
}

// A write of the target that is killed after its first bytes, as a crash leaves it.
void killed_write(const fs::path& target) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      AtomicReplacement file(target);
      file.write("half of the new content");
      ::kill(::getpid(), SIGKILL);
    } catch (...) {
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

void age(const fs::path& file) { fs::last_write_time(file, fs::file_time_type::clock::now() - 5min); }

TEST(ReplacementFallback, ACommitReplacesTheTargetWholeWithItsModeKept) {
  for (const FileSystem& system : kFileSystems) {
    SCOPED_TRACE(system.name);
    Simulated simulated(system);
    TempDir dir;
    const fs::path target = dir.path() / "build.sh";
    halcyra::testing::write_file(target, "the old script\n");
    ::chmod(target.c_str(), 0750);
    {
      AtomicReplacement file(target);
      file.write(std::string(3u << 20, 'a'));
      // Until the commit the target is the old one; a named temporary stands beside it.
      EXPECT_EQ(read_file(target), "the old script\n");
      const std::vector<std::string> temporaries = temporaries_in(dir.path());
      ASSERT_EQ(temporaries.size(), system.named() ? 1u : 0u);
      for (const std::string& name : temporaries) {
        EXPECT_TRUE(is_replacement_temporary_of(name, "build.sh")) << name;
        EXPECT_EQ(mark_on(dir.path() / name), system.marks() ? name : "");
        EXPECT_TRUE(is_replacement_temporary_file(dir.path() / name));
      }
      file.commit("the tail\n");
    }
    EXPECT_EQ(read_file(target), std::string(3u << 20, 'a') + "the tail\n");
    EXPECT_EQ(mode_of(target), 0750u);
    EXPECT_EQ(mark_on(target), "");
    EXPECT_EQ(entries_in(dir.path()), 1u);

    // A new file gets 0666 less the umask, a private one 0600 over whatever it was.
    const mode_t mask = ::umask(022);
    replace_file_atomically(dir.path() / "new.txt", "new");
    replace_file_atomically(target, "private", true);
    ::umask(mask);
    EXPECT_EQ(mode_of(dir.path() / "new.txt"), 0644u);
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(read_file(target), "private");
    EXPECT_EQ(entries_in(dir.path()), 2u);
  }
}

// A write killed or abandoned leaves at most one temporary, which the next write of the same
// target takes over; two writes open at once each have their own, and the last commit wins.
TEST(ReplacementFallback, TheNextWriteTakesOverWhatAnInterruptedOneLeft) {
  for (const FileSystem& system : kFileSystems) {
    SCOPED_TRACE(system.name);
    Simulated simulated(system);
    TempDir dir;
    const fs::path target = dir.path() / "notes.md";
    halcyra::testing::write_file(target, "kept");
    std::vector<std::string> left;
    for (int round = 0; round < 12; ++round) {
      killed_write(target);
      const std::vector<std::string> now = temporaries_in(dir.path());
      if (round == 0) left = now;
      EXPECT_EQ(now, left) << "after " << round + 1 << " killed writes";
      EXPECT_EQ(read_file(target), "kept");
    }
    EXPECT_EQ(left.size(), system.named() ? 1u : 0u);
    // One not committed takes the leftover over, and it goes with the object.
    { AtomicReplacement(target).write("never committed"); }
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(read_file(target), "kept");
    {
      AtomicReplacement first(target), second(target);
      first.write("first");
      second.write("second");
      EXPECT_EQ(temporaries_in(dir.path()).size(), system.named() ? 2u : 0u);
      first.commit();
      second.commit();
    }
    EXPECT_EQ(read_file(target), "second");
    EXPECT_EQ(entries_in(dir.path()), 1u);
  }
}

// Writers in many processes replacing one target at the same moment, each with a version of its
// own: every write goes through, a reader only ever finds one version whole, and nothing is left
// beside the target (a write that took over another's temporary while it was being published
// would cut or mix a version, or find its own gone).
TEST(ReplacementFallback, WritersAtTheSameMomentEachPublishAWholeVersion) {
  for (const FileSystem& system : kFileSystems) {
    SCOPED_TRACE(system.name);
    Simulated simulated(system);
    TempDir dir;
    const fs::path target = dir.path() / "shared.bin";
    halcyra::testing::write_file(target, std::string(64 * 1024, '@'));
    std::vector<pid_t> children;
    for (char version = 'a'; version < 'a' + 12; ++version) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        int failed = 0;
        for (int round = 0; round < 40; ++round) {
          try {
            replace_file_atomically(target, std::string(64 * 1024, version));
          } catch (...) {
            ++failed;
          }
        }
        ::_exit(failed == 0 ? 0 : 1);
      }
      children.push_back(child);
    }
    // Read while they write, until every one of them has ended.
    int torn = 0;
    for (std::size_t ended = 0; ended < children.size();) {
      const std::string text = read_file(target);
      if (text.size() != 64 * 1024 || text.find_first_not_of(text.front()) != std::string::npos) ++torn;
      ended = 0;
      for (pid_t& child : children) {
        int status = 0;
        if (child > 0 && ::waitpid(child, &status, WNOHANG) == child) {
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed";
          child = -1;
        }
        if (child < 0) ++ended;
      }
    }
    EXPECT_EQ(torn, 0);
    const std::string last = read_file(target);
    EXPECT_EQ(last.size(), 64u * 1024);
    EXPECT_EQ(last.find_first_not_of(last.front()), std::string::npos);
    EXPECT_EQ(entries_in(dir.path()), 1u);
  }
}

// What the user sees of a folder holding temporaries, and what the start-up sweep removes: only
// the program's own (marked, or of a derived name where marks are refused), and of those only
// the ones last changed over a minute ago that no write holds.
TEST(ReplacementFallback, ListingsHideAndTheSweepRemovesOnlyTheProgramsOwn) {
  for (const FileSystem& system : kFileSystems) {
    if (!system.named()) continue;
    SCOPED_TRACE(system.name);
    Simulated simulated(system);
    TempDir dir;
    const fs::path folder = dir.path() / "project";
    fs::create_directories(folder);
    // Older versions, so each temporary has a name derived from its own target's.
    for (const char* name : {"report.pdf", "young.txt", "held.txt"})
      halcyra::testing::write_file(folder / name, "older");
    killed_write(folder / "report.pdf");
    killed_write(folder / "young.txt");
    // One a write still holds: it is written on, old by its time stamp.
    AtomicReplacement running(folder / "held.txt");
    const fs::path stale = temporary_of(folder, "report.pdf"), young = temporary_of(folder, "young.txt"),
                   held = temporary_of(folder, "held.txt");
    // The user's own files of the name form, old enough to be litter.
    const fs::path user_x = folder / ".x.tmp-12345678", lookalike = folder / ".report.pdf.tmp-0a1b2c3d";
    for (const fs::path& file : {user_x, lookalike}) halcyra::testing::write_file(file, "mine");
    for (const fs::path& file : {stale, held, user_x, lookalike}) age(file);

    struct Case {
      fs::path entry;
      bool hidden;
      bool swept;
    };
    const Case cases[] = {
        {stale, true, true},   {young, true, false},     {held, true, false},
        {user_x, false, false}, {lookalike, false, false},
    };
    std::vector<std::string> listed;
    for (const auto& entry : zulk_fs::list_directory_entries(folder.string())) listed.push_back(entry.name);
    for (const Case& c : cases) {
      const std::string name = c.entry.filename().string();
      EXPECT_EQ(std::find(listed.begin(), listed.end(), name) == listed.end(), c.hidden) << name;
    }
    EXPECT_EQ(app::sweep_interrupted_replacements(dir.path()), 1u);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(c.entry), !c.swept) << c.entry;
    EXPECT_EQ(read_file(user_x), "mine");
    running.commit("held");
    EXPECT_EQ(read_file(folder / "held.txt"), "held");
  }
}

// With create_only the commit makes the target only where nothing is at its name: a file made
// meanwhile (by another process) or a link, dangling or not, is left as it is and the commit
// fails with EEXIST, leaving nothing behind.
TEST(ReplacementFallback, ACreateOnlyCommitNeverReplaces) {
  for (const FileSystem& system : kFileSystems) {
    SCOPED_TRACE(system.name);
    Simulated simulated(system);
    TempDir dir;
    const ReplaceOptions create{.owner_only = true, .create_only = true};
    const fs::path key = dir.path() / "k.key";
    replace_file_atomically(key, "first", create);
    EXPECT_EQ(read_file(key), "first");
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(mark_on(key), "");

    struct Case {
      const char* what;
      std::function<void(const fs::path&)> occupy;  // puts something at the name
      bool before_the_start;  // else after the start and before the commit
    };
    const fs::path elsewhere = dir.path() / "elsewhere";
    const Case cases[] = {
        {"a file", [](const fs::path& at) { halcyra::testing::write_file(at, "theirs"); }, true},
        {"a file made meanwhile", [](const fs::path& at) { halcyra::testing::write_file(at, "theirs"); }, false},
        {"a dangling link", [&](const fs::path& at) { fs::create_symlink(elsewhere, at); }, true},
        {"a link made meanwhile", [&](const fs::path& at) { fs::create_symlink(elsewhere, at); }, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const fs::path target = dir.path() / "taken.key";
      if (c.before_the_start) c.occupy(target);
      try {
        AtomicReplacement file(target, create);
        if (!c.before_the_start) c.occupy(target);
        file.commit("mine");
        ADD_FAILURE() << "the commit replaced what was there";
      } catch (const FileError& e) {
        EXPECT_EQ(e.error_number(), EEXIST);
      }
      EXPECT_FALSE(fs::exists(elsewhere));
      if (!fs::is_symlink(target)) {
        EXPECT_EQ(read_file(target), "theirs");
      }
      EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{});
      fs::remove(target);
    }
    EXPECT_EQ(entries_in(dir.path()), 1u);
  }
}

}  // namespace
}  // namespace halcyra::util
