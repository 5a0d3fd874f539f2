// The start's settling of appends a kill interrupted, by their records: only a file that is still
// the one recorded, ends inside the append with nothing but the append's own bytes (the record's
// digests) and is open nowhere else is cut back to where it ended; a whole append, a file another
// writer took past the append or added to after the killed part, or one replaced since stays.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/files_older_copies.hpp"
#include "util/hash.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::util {
namespace {

namespace fs = std::filesystem;

// A record as append_to_file writes it of an append of `length` bytes of 'a' at 100: the
// file's identity, where it began, its length and the digests of its blocks.
std::string record_of(const struct stat& st, std::size_t length, const fs::path& file,
                      bool digests = true) {
  std::string text = std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " 100 " +
                     std::to_string(length);
  if (digests) {
    text += " ";
    for (std::size_t at = 100, left = length; left > 0;) {
      const std::size_t n = std::min(left, kAppendBlock - at % kAppendBlock);
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx",
                    static_cast<unsigned long long>(fnv1a_64(std::string(n, 'a'))));
      text += hex;
      at += n;
      left -= n;
    }
  }
  return text + "\n" + file.string();
}

TEST(InterruptedAppends, OnlyAnAppendLeftPartWayInItsOwnFileIsCutBack) {
  testing::TempDir dir, records;
  set_older_copies_folder(records.path());
  // An append of 10,000 bytes at 100: blocks of 3,996, 4,096 and 1,908 bytes, of which a kill
  // leaves the first ones whole.
  struct Case {
    const char* what;
    std::size_t appended;  // bytes of the append that are there
    std::size_t others;    // bytes another writer added after them
    bool replaced;         // the file replaced by another of its name since
    bool held;             // the record locked: the append still runs
    std::size_t expected;  // the file's size after the start
    bool digests = true;   // false: a record of an earlier build
  };
  const std::vector<Case> cases = {
      {"cut part-way", 3996, 0, false, false, 100},
      {"cut part-way, two blocks", 8092, 0, false, false, 100},
      {"whole", 10000, 0, false, false, 10100},
      {"nothing written", 0, 0, false, false, 100},
      {"another writer went on past it", 10000, 50, false, false, 10150},
      {"another program's line after the killed part", 3996, 63, false, false, 4159},
      {"bytes not the append's own", 0, 3996, false, false, 4096},
      {"replaced since", 3996, 0, true, false, 4096},
      {"still running", 3996, 0, false, true, 4096},
      {"a record without digests", 3996, 0, false, false, 4096, false},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir.path() / ("f" + std::to_string(serial));
    testing::write_file(file, std::string(100, 'o'));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const fs::path record = records.path() / ("append-0000000" + std::to_string(serial++) + ".record");
    testing::write_file(record, record_of(st, 10000, file, c.digests));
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
    // A cut is said, and so is a file left with bytes that are not the append's own.
    const bool set_aside = !c.held && !c.replaced && c.expected > 100 && c.expected < 10100;
    EXPECT_EQ(said.size(), (c.expected == 100 && c.appended > 0) || set_aside ? 1u : 0u);
    EXPECT_EQ(fs::exists(record), c.held) << "a settled record goes";
    EXPECT_EQ(fs::exists(record.string() + ".aside"), set_aside);
    if (set_aside && !said.empty()) {
      EXPECT_NE(said[0].find("as it is"), std::string::npos) << said[0];
    }
    if (hold.valid()) fs::remove(record);
    fs::remove(record.string() + ".aside");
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
