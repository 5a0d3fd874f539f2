// The start's settling of appends a kill interrupted, by their records: only a file that is still
// the one recorded, ends inside the append and is open nowhere else is cut back to where it ended;
// a whole append, a file another writer took past the append, or one replaced since stays.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::util {
namespace {

namespace fs = std::filesystem;

TEST(InterruptedAppends, OnlyAnAppendLeftPartWayInItsOwnFileIsCutBack) {
  testing::TempDir dir, records;
  set_older_copies_folder(records.path());
  struct Case {
    const char* what;
    std::size_t appended;  // bytes of the 1,000-byte append that are there
    std::size_t others;    // bytes another writer added after them
    bool replaced;         // the file replaced by another of its name since
    bool held;             // the record locked: the append still runs
    std::size_t expected;  // the file's size after the start
  };
  const std::vector<Case> cases = {
      {"cut part-way", 400, 0, false, false, 100},
      {"whole", 1000, 0, false, false, 1100},
      {"nothing written", 0, 0, false, false, 100},
      {"another writer went on past it", 1000, 50, false, false, 1150},
      {"replaced since", 400, 0, true, false, 500},
      {"still running", 400, 0, false, true, 500},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir.path() / ("f" + std::to_string(serial));
    testing::write_file(file, std::string(100, 'o'));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const fs::path record = records.path() / ("append-0000000" + std::to_string(serial++) + ".record");
    testing::write_file(record, std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) +
                                    " 100 1000\n" + file.string());
    if (c.replaced) {
      // Set aside (not removed, whose inode a new file could take again), another in its place.
      fs::rename(file, file.string() + ".aside");
      testing::write_file(file, std::string(100, 'r'));
    }
    testing::write_file(file, testing::read_file(file) + std::string(c.appended, 'a') +
                                  std::string(c.others, 'x'));
    UniqueFd hold;
    if (c.held) {
      hold = UniqueFd(::open(record.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(hold.get(), LOCK_EX), 0);
    }
    const std::vector<std::string> said = cut_back_interrupted_appends();
    EXPECT_EQ(fs::file_size(file), c.expected);
    EXPECT_EQ(said.size(), c.expected == 100 && c.appended > 0 ? 1u : 0u);
    EXPECT_EQ(fs::exists(record), c.held) << "a settled record goes";
    if (hold.valid()) fs::remove(record);
  }
  halcyra::testing::use_own_recovery_folder();
}

// An append killed while it writes leaves its record; a finished one, and a failed one, leave none.
TEST(InterruptedAppends, AnAppendKilledPartWayIsCutBackByTheNextStart) {
  testing::TempDir dir, records;
  set_older_copies_folder(records.path());
  const fs::path file = dir.path() / "log.txt";
  testing::write_file(file, "older\n");
  append_to_file(file, "one line\n");
  EXPECT_EQ(testing::names_in(records.path()), std::vector<std::string>{});
  const std::string text(96u << 20, 'a');
  const pid_t child = ::fork();
  if (child == 0) {
    append_to_file(file, text);
    ::_exit(0);
  }
  for (int i = 0; i < 100000 && fs::file_size(file) < (16u << 20); ++i) ::usleep(100);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const auto left = fs::file_size(file);
  EXPECT_EQ(testing::names_in(records.path()).size(), 1u);
  cut_back_interrupted_appends();
  const auto after = fs::file_size(file);
  if (left < 15 + text.size()) {
    EXPECT_EQ(testing::read_file(file), "older\none line\n");
  } else {
    EXPECT_EQ(after, 15 + text.size());
  }
  EXPECT_EQ(testing::names_in(records.path()), std::vector<std::string>{});
  halcyra::testing::use_own_recovery_folder();
}

}  // namespace
}  // namespace halcyra::util
