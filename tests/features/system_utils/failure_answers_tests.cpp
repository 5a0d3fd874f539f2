// The system utilities' reads when memory runs short: each allocation of the call failed in
// turn, the answer is the whole one or the out-of-memory text, never the empty list or text a
// missing file gives, and never the library's exception name.
#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "features/system_utils/commands.hpp"
#include "features/system_utils/computer.hpp"
#include "ipc/command_table.hpp"
#include "json/json.hpp"
#include "tests/support/core_support.hpp"
#include "tests/support/failing_calls.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::system_utils {
namespace {

using halcyra::testing::FailingAllocations;

TEST(SystemUtilsFailureAnswers, AReadThatRunsShortOfMemoryAnswersItsFailure) {
  halcyra::testing::FreshApp fresh;
  ipc::CommandTable table;
  register_system_utils_commands(table);
  const auto file = fresh.data_dir() / "notes.txt";
  util::write_file(file, std::string(3000, 'n') + " 末尾");
  halcyra::testing::expect_whole_or_out_of_memory(
      halcyra::testing::answers_with_each_allocation_failed(fresh.app(), table, "read_text_file",
                                                            {{"path", file.string()}}));
  // A file that is not there is still no failure.
  const auto missing = halcyra::testing::answer_on_this_thread(
      fresh.app(), table, "read_text_file", {{"path", (fresh.data_dir() / "none").string()}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.text().find("读取文件失败: "), std::string::npos) << missing.text();
}

// The allowed applications as the list and the remove command read them: a file that is there
// but cannot be read, or not in the format, reads as the empty list (documented); an allocation
// that fails while it is read is no such file and reaches the command.
TEST(SystemUtilsFailureAnswers, TheAllowedApplicationsReadShortOfMemoryAreNeverAnEmptyList) {
  halcyra::testing::TempDir dir;
  const std::vector<std::string> stored = {"编辑器", "Term", "a rather longer application name"};
  util::write_file(dir.path() / "computer-use-allowed-apps.json",
                   R"({"always": ["编辑器", "Term", "a rather longer application name"]})");
  std::size_t asked = 0;
  {
    FailingAllocations count(FailingAllocations::kEvery, 0);
    ASSERT_EQ(load_allowlist(dir.path()), stored);
    asked = count.asked();
  }
  int failures = 0;
  for (std::size_t pass = 0; pass < asked; ++pass) {
    SCOPED_TRACE(pass);
    try {
      std::vector<std::string> read;
      {
        FailingAllocations fail(pass, 1);
        read = load_allowlist(dir.path());
      }
      EXPECT_EQ(read, stored);
    } catch (const std::bad_alloc&) {
      ++failures;
    }
  }
  EXPECT_GT(failures, 0);
  util::write_file(dir.path() / "computer-use-allowed-apps.json", R"({"always": "Term"})");
  EXPECT_EQ(load_allowlist(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(load_allowlist(dir.path() / "none"), std::vector<std::string>{});
}

}  // namespace
}  // namespace halcyra::system_utils
