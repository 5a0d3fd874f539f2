// A listing whose task fails (memory short while it reads the folder) answers the failure, never
// an empty folder: each allocation of the call failed in turn, the answer is the whole listing or
// the out-of-memory text, and no answer names the library's exception.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "features/zulk_fs/commands.hpp"
#include "ipc/command_table.hpp"
#include "tests/support/failing_calls.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::zulk_fs {
namespace {

TEST(ZulkFsListingFailure, AFailedTaskIsAnsweredAsItsFailureNeverAsAnEmptyFolder) {
  halcyra::testing::TestApp t;
  ipc::CommandTable table;
  register_zulk_fs_commands(table);
  halcyra::testing::TempDir dir;
  for (int i = 0; i < 40; ++i) std::ofstream(dir.path() / ("file" + std::to_string(i) + ".txt"));
  const std::string folder = dir.path().string();
  struct Case {
    const char* command;
    json::Json args;
  };
  const Case cases[] = {
      {"zulkFsGetFiles", {{"dirPath", folder}}},
      {"zulkFsListFilePaths", {{"path", folder}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto answers =
        halcyra::testing::answers_with_each_allocation_failed(t.app(), table, c.command, c.args);
    ASSERT_NE(answers.whole, "[]");
    halcyra::testing::expect_whole_or_out_of_memory(answers);
    // A folder that is not there keeps its empty list.
    json::Json missing = c.args;
    missing.begin().value() = (dir.path() / "missing").string();
    EXPECT_EQ(halcyra::testing::answer_on_this_thread(t.app(), table, c.command, missing).text(),
              "[]");
  }
}

}  // namespace
}  // namespace halcyra::zulk_fs
