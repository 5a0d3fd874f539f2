// append_text_file in a back end of its own, killed at random moments while the file grows, then
// the start's settling of what it left: with nobody else acting the file holds its older bytes,
// or those and the whole text; where another program appended a line after the kill (`>>`,
// before the next start), the file is left as it is, ending with that line, and the append's
// record is set aside and said.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "features/system_utils/system.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::system_utils {
namespace {

namespace fs = std::filesystem;

TEST(KilledAppends, AKilledAppendIsCutBackOnlyWhereNothingCameAfterIt) {
  testing::TempDir dir, records;
  util::set_older_copies_folder(records.path());
  const fs::path journal = dir.path() / "journal.txt";
  const std::string older(1104000, 'o');
  std::string text(64u << 20, 'a');
  for (std::size_t i = 4095; i < text.size(); i += 4096) text[i] = '\n';
  const std::string line = "a line another program appended after the kill, 63 bytes long";
  std::mt19937 random(173);
  int cut = 0, kept = 0;
  for (const bool other_program : {false, false, true, true, true}) {
    SCOPED_TRACE(other_program ? "another program appends a line" : "nobody else acts");
    testing::write_file(journal, older);
    const pid_t back_end = ::fork();
    if (back_end == 0) {
      append_text_file(journal.string(), text);
      ::_exit(0);
    }
    const std::uintmax_t past = older.size() + (std::uintmax_t{1} << 20) * (1 + random() % 8);
    for (int i = 0; i < 200000; ++i) {
      std::error_code ec;
      if (fs::file_size(journal, ec) > past) break;
      ::usleep(50);
    }
    ::kill(back_end, SIGKILL);
    ASSERT_EQ(::waitpid(back_end, nullptr, 0), back_end);
    const std::uintmax_t left = fs::file_size(journal);
    const bool part_way = left > older.size() && left < older.size() + text.size();
    if (other_program) {
      const std::string command = "printf '%s\\n' '" + line + "' >> " + journal.string();
      ASSERT_EQ(std::system(command.c_str()), 0);
    }

    // The next start.
    const std::vector<std::string> said = util::cut_back_interrupted_appends();
    const std::string after = testing::read_file(journal);
    EXPECT_EQ(after.substr(0, older.size()), older);
    if (other_program) {
      ASSERT_GE(after.size(), line.size() + 1);
      EXPECT_EQ(after.substr(after.size() - line.size() - 1), line + "\n");
      EXPECT_EQ(after.size(), left + line.size() + 1) << "nothing is cut";
      if (part_way) {
        ++kept;
        ASSERT_EQ(said.size(), 1u);
        EXPECT_NE(said[0].find("as it is"), std::string::npos) << said[0];
        std::vector<std::string> names = testing::names_in(records.path());
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(names[0].ends_with(".record.aside")) << names[0];
      }
    } else {
      EXPECT_TRUE(after.size() == older.size() || after.size() == older.size() + text.size())
          << "the file holds " << after.size() << " bytes";
      if (after.size() > older.size()) {
        EXPECT_EQ(after.substr(older.size()), text);
      }
      cut += part_way;
      EXPECT_EQ(testing::names_in(records.path()), std::vector<std::string>{});
    }
    for (const std::string& name : testing::names_in(records.path())) fs::remove(records.path() / name);
  }
  EXPECT_GT(cut, 0) << "no kill met the append part-way";
  EXPECT_GT(kept, 0) << "no kill before another program's line met the append part-way";
  testing::use_own_recovery_folder();
}

}  // namespace
}  // namespace halcyra::system_utils
