// Folder trees copied and moved whole or not at all: published under the target's name in one
// step, refused when the source changed before that, a move that leaves in the source what
// changed after it, and the hidden trees of killed copies taken over by the next copy or start,
// never a user's folder of the same name form.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/file_fixture.hpp"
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

// A tree of the shapes a copy meets: nested folders, an empty one, a read-only one, a file of
// its own mode, a link.
void make_tree(const fs::path& top) {
  write_file(top / "a.txt", "A");
  write_file(top / "sub" / "b.txt", "B");
  write_file(top / "sub" / "deeper" / "c.txt", "C");
  fs::create_directories(top / "empty");
  write_file(top / "locked" / "d.txt", "D");
  ::chmod((top / "a.txt").c_str(), 0640);
  fs::create_symlink("sub/b.txt", top / "link");
  ::chmod((top / "locked").c_str(), 0555);
}

// Every entry below the top: its relative name, kind, mode and content (a link's text).
std::vector<std::string> describe(const fs::path& top) {
  std::vector<std::string> out;
  for (fs::recursive_directory_iterator it(top), end; it != end; ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string line = fs::relative(it->path(), top).string() + " " + std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) line += " " + read_file(it->path());
    if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(it->path()).string();
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each test its own recovery folder, so only its own unfinished copies are recorded there.
class TreeCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    set_older_copies_folder(dir_.path() / "records");
    fs::create_directories(here_);
  }
  void TearDown() override {
    detail::set_tree_hook_for_tests(nullptr);
    halcyra::testing::use_own_recovery_folder();
    // A read-only folder the tests made goes with the rest.
    for (fs::recursive_directory_iterator it(dir_.path()), end; it != end; ++it)
      if (it->is_directory() && !it->is_symlink()) ::chmod(it->path().c_str(), 0755);
  }
  std::vector<std::string> records() const {
    return fs::exists(dir_.path() / "records") ? names_in(dir_.path() / "records")
                                               : std::vector<std::string>{};
  }
  TempDir dir_;
  fs::path here_ = dir_.path() / "here";
};

TEST_F(TreeCopy, ATreeIsPublishedWholeUnderAFreeNameOnly) {
  const fs::path source = dir_.path() / "source";
  make_tree(source);
  const std::vector<CopiedEntry> copied = copy_tree_atomically(source, here_ / "copy");
  EXPECT_EQ(describe(here_ / "copy"), describe(source));
  EXPECT_EQ(copied.size(), 10u);  // the top and its nine entries
  EXPECT_EQ(names_in(here_), std::vector<std::string>{"copy"});
  EXPECT_EQ(records(), std::vector<std::string>{});
  // The published folder carries no mark: it is nobody's temporary.
  EXPECT_FALSE(is_replacement_temporary_file(here_ / "copy"));

  // A taken name is refused and left as it was, whatever is there.
  write_file(here_ / "taken", "the user's");
  fs::create_directories(here_ / "taken-folder");
  for (const char* name : {"copy", "taken", "taken-folder"}) {
    const std::vector<std::string> before = names_in(here_);
    try {
      copy_tree_atomically(source, here_ / name);
      ADD_FAILURE() << name << " was replaced";
    } catch (const FileError& e) {
      EXPECT_EQ(e.error_number(), EEXIST) << name;
    }
    EXPECT_EQ(names_in(here_), before) << name;
  }
  EXPECT_EQ(read_file(here_ / "taken"), "the user's");
  // A copy into the tree itself would never end.
  try {
    copy_tree_atomically(source, source / "sub" / "copy");
    ADD_FAILURE() << "copied into itself";
  } catch (const FileError& e) {
    EXPECT_EQ(e.error_number(), EINVAL);
  }
  // A tree holding what has no copy (a pipe) publishes nothing and leaves nothing hidden.
  ASSERT_EQ(::mkfifo((source / "sub" / "pipe").c_str(), 0600), 0);
  EXPECT_THROW(copy_tree_atomically(source, here_ / "with-pipe"), FileError);
  EXPECT_EQ(names_in(here_), (std::vector<std::string>{"copy", "taken", "taken-folder"}));
  EXPECT_EQ(records(), std::vector<std::string>{});
}

// A change another program makes to the source while a copy runs.
struct SourceChange {
  const char* name;
  std::function<void(const fs::path& source)> make;
};

std::vector<SourceChange> source_changes() {
  return {
      {"a file saved in place with the same size",
       [](const fs::path& s) {
         const int fd = ::open((s / "sub" / "b.txt").c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_EQ(::pwrite(fd, "N", 1, 0), 1);
         ::close(fd);
       }},
      {"a file saved through a new file renamed over it, the same bytes",
       [](const fs::path& s) {
         write_file(s / "sub" / ".b.txt.new", "B");
         fs::rename(s / "sub" / ".b.txt.new", s / "sub" / "b.txt");
       }},
      {"a file added to a folder", [](const fs::path& s) { write_file(s / "sub" / "new.txt", "new"); }},
      {"a file removed", [](const fs::path& s) { fs::remove(s / "sub" / "deeper" / "c.txt"); }},
  };
}

// The change the hook makes, and where.
const SourceChange* change_now = nullptr;
fs::path change_in;
detail::TreeStep change_at = detail::TreeStep::copied;
void change_at_step(detail::TreeStep step) {
  if (step == change_at && change_now) change_now->make(change_in);
}

TEST_F(TreeCopy, ASourceChangedBeforeThePublicationPublishesNothingAndMovesNothing) {
  for (const SourceChange& change : source_changes()) {
    for (bool move : {false, true}) {
      SCOPED_TRACE(std::string(change.name) + (move ? ", moved" : ", copied"));
      const fs::path source = dir_.path() / "source";
      make_tree(source);
      change_now = &change;
      change_in = source;
      change_at = detail::TreeStep::copied;
      detail::set_tree_hook_for_tests(change_at_step);
      const std::vector<std::string> changed = [&] {
        try {
          if (move) move_across_file_systems(source, here_ / "copy");
          else copy_tree_atomically(source, here_ / "copy");
          ADD_FAILURE() << "succeeded";
        } catch (const SourceChangedError& e) {
          EXPECT_STREQ(e.what(), "源文件在复制中被修改");
        }
        return describe(source);
      }();
      detail::set_tree_hook_for_tests(nullptr);
      // Nothing under the target's name, nothing hidden beside it, the source as changed.
      EXPECT_EQ(names_in(here_), std::vector<std::string>{});
      EXPECT_EQ(records(), std::vector<std::string>{});
      fs::path again = dir_.path() / "again";
      make_tree(again);
      change.make(again);
      EXPECT_EQ(changed, describe(again));
      ::chmod((source / "locked").c_str(), 0755);
      ::chmod((again / "locked").c_str(), 0755);
      fs::remove_all(source);
      fs::remove_all(again);
    }
  }
}

TEST_F(TreeCopy, AMoveLeavesInTheSourceWhatChangedAfterThePublicationAndRemovesTheRest) {
  const std::vector<SourceChange> changes = source_changes();
  // The removed file's case is no change of what stays; the other three are.
  for (const SourceChange& change : std::vector<SourceChange>(changes.begin(), changes.begin() + 3)) {
    SCOPED_TRACE(change.name);
    const fs::path source = dir_.path() / "source";
    make_tree(source);
    ::chmod((source / "locked").c_str(), 0755);  // so an unprivileged run may empty it too
    const std::vector<std::string> whole = describe(source);
    const bool added = std::string(change.name).find("added") != std::string::npos;
    change_now = &change;
    change_in = source;
    change_at = detail::TreeStep::published;
    detail::set_tree_hook_for_tests(change_at_step);
    try {
      move_across_file_systems(source, here_ / "moved");
      ADD_FAILURE() << "a partial move said nothing";
    } catch (const MovePartlyDoneError& e) {
      // The changed file (an added one was never copied) and the folders holding it.
      EXPECT_EQ(e.left(), added ? 2u : 3u);
      EXPECT_NE(std::string(e.what()).find((source / "sub").string()), std::string::npos)
          << e.what();
    }
    detail::set_tree_hook_for_tests(nullptr);
    // The copy is whole as it was read; the source holds only what changed.
    EXPECT_EQ(describe(here_ / "moved"), whole);
    std::vector<std::string> left;
    for (fs::recursive_directory_iterator it(source), end; it != end; ++it)
      left.push_back(fs::relative(it->path(), source).string());
    std::sort(left.begin(), left.end());
    const std::string kept = added ? "sub/new.txt" : "sub/b.txt";
    EXPECT_EQ(left, (std::vector<std::string>{"sub", kept}));
    fs::remove_all(source);
    fs::remove_all(here_ / "moved");
  }
  // Unchanged, a move removes the whole source.
  const fs::path source = dir_.path() / "source";
  make_tree(source);
  ::chmod((source / "locked").c_str(), 0755);
  const std::vector<std::string> whole = describe(source);
  move_across_file_systems(source, here_ / "moved");
  EXPECT_EQ(describe(here_ / "moved"), whole);
  EXPECT_FALSE(fs::exists(fs::symlink_status(source)));
}

// Runs the copy in a forked child killed at the step; answers whether it was killed there.
detail::TreeStep kill_at = detail::TreeStep::copied;
void kill_at_step(detail::TreeStep step) {
  if (step == kill_at) ::kill(::getpid(), SIGKILL);
}
bool copy_killed_at(detail::TreeStep step, const fs::path& source, const fs::path& target) {
  return halcyra::testing::killed_in_child([&] {
    kill_at = step;
    detail::set_tree_hook_for_tests(kill_at_step);
    copy_tree_atomically(source, target);
  });
}

TEST_F(TreeCopy, AKilledCopysHiddenTreeGoesWithTheNextCopyOrStartAndAUsersFolderStays) {
  const fs::path source = dir_.path() / "source";
  make_tree(source);
  // A user's folders of the hidden form: one of the target's name, one of another's.
  fs::create_directories(here_ / ".copy.tmp-0000beef");
  write_file(here_ / ".notes.tmp-d8c2cd8d" / "mine.txt", "my notes, not a temporary");
  for (bool by_start : {false, true}) {
    SCOPED_TRACE(by_start ? "the next start" : "the next copy");
    ASSERT_TRUE(copy_killed_at(detail::TreeStep::copied, source, here_ / "copy"));
    // Nothing under the target's name; the hidden tree is there, recorded, and left out of
    // the user's listings.
    std::vector<std::string> names = names_in(here_);
    EXPECT_EQ(names.size(), 3u);
    EXPECT_FALSE(fs::exists(here_ / "copy"));
    EXPECT_EQ(records().size(), 1u);
    for (const std::string& name : names) {
      if (name == ".copy.tmp-0000beef" || name == ".notes.tmp-d8c2cd8d") continue;
      EXPECT_TRUE(is_replacement_temporary(name)) << name;
      EXPECT_TRUE(hide_replacement_temporary(here_ / name)) << name;
    }
    if (by_start) {
      EXPECT_EQ(remove_recorded_temporaries().size(), 1u);
    } else {
      copy_tree_atomically(source, here_ / "copy");
      EXPECT_EQ(describe(here_ / "copy"), describe(source));
      ::chmod((here_ / "copy" / "locked").c_str(), 0755);
      fs::remove_all(here_ / "copy");
    }
    EXPECT_EQ(names_in(here_), (std::vector<std::string>{".copy.tmp-0000beef", ".notes.tmp-d8c2cd8d"}));
    EXPECT_EQ(records(), std::vector<std::string>{});
  }
  EXPECT_EQ(read_file(here_ / ".notes.tmp-d8c2cd8d" / "mine.txt"), "my notes, not a temporary");

  // A recorded name whose folder is now a user's (moved away and replaced while the program was
  // not running): neither the same folder nor marked, so it stays; its record goes.
  ASSERT_TRUE(copy_killed_at(detail::TreeStep::copied, source, here_ / "copy"));
  std::string hidden;
  for (const std::string& name : names_in(here_))
    if (name.starts_with(".copy.tmp-") && name != ".copy.tmp-0000beef") hidden = name;
  ASSERT_FALSE(hidden.empty());
  fs::rename(here_ / hidden, dir_.path() / "moved-away");
  write_file(here_ / hidden / "theirs.txt", "theirs");
  EXPECT_EQ(remove_recorded_temporaries().size(), 0u);
  EXPECT_EQ(read_file(here_ / hidden / "theirs.txt"), "theirs");
  EXPECT_EQ(records(), std::vector<std::string>{});
}

TEST_F(TreeCopy, ARunningCopysTreeIsNeverTakenOver) {
  const fs::path source = dir_.path() / "source";
  write_file(source / "a.txt", "A");
  // A child copy held at its last step until the test lets it go.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  static int wait_fd = -1;
  wait_fd = go[0];
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    detail::set_tree_hook_for_tests([](detail::TreeStep) {
      char c;
      while (::read(wait_fd, &c, 1) < 0 && errno == EINTR) {
      }
    });
    try {
      copy_tree_atomically(source, dir_.path() / "here" / "copy");
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(go[0]);
  for (int i = 0; i < 2000 && names_in(here_).empty(); ++i) ::usleep(5000);
  ASSERT_EQ(names_in(here_).size(), 1u);
  // Another copy of the same target, and the start-up, leave the running one alone.
  EXPECT_EQ(remove_recorded_temporaries().size(), 0u);
  const fs::path other = dir_.path() / "other";
  write_file(other / "b.txt", "B");
  copy_tree_atomically(other, here_ / "other-copy");
  EXPECT_EQ(names_in(here_).size(), 2u);
  ::close(go[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(names_in(here_), (std::vector<std::string>{"copy", "other-copy"}));
  EXPECT_EQ(read_file(here_ / "copy" / "a.txt"), "A");
}

}  // namespace
}  // namespace halcyra::util
