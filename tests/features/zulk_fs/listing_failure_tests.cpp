// A listing whose task fails (memory short while it reads the folder) answers the failure, never
// an empty folder: each allocation of the call failed in turn, the answer is the whole listing or
// the out-of-memory text, and no answer names the library's exception; a folder the process
// cannot open for want of descriptors (as for want of memory) is a failure too.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "features/zulk_fs/commands.hpp"
#include "ipc/command_table.hpp"
#include "tests/support/failing_calls.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::zulk_fs {
namespace {

// The listing commands bound on a program of their own, and a folder to list.
class ZulkFsListingFailure : public ::testing::Test {
 protected:
  ZulkFsListingFailure() { register_zulk_fs_commands(table); }
  struct Case {
    const char* command;
    json::Json args;
  };
  halcyra::testing::TestApp t;
  ipc::CommandTable table;
  halcyra::testing::TempDir dir;
};

TEST_F(ZulkFsListingFailure, AFailedTaskIsAnsweredAsItsFailureNeverAsAnEmptyFolder) {
  for (int i = 0; i < 40; ++i) std::ofstream(dir.path() / ("file" + std::to_string(i) + ".txt"));
  const std::string folder = dir.path().string();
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

// The process out of descriptors while the folders are opened (what the C library's opendir
// also answers when its buffer cannot be had: the call's failure, not the folder's).
TEST_F(ZulkFsListingFailure, AFolderTheProcessCannotOpenIsAFailureNeverAnEmptyFolder) {
  std::ofstream(dir.path() / "a.txt");
  const std::string folder = dir.path().string();
  const Case cases[] = {
      {"zulkFsGetFiles", {{"dirPath", folder}}},
      {"zulkFsListFilePaths", {{"path", folder}}},
      {"zulkFsGetFiles", {{"dirPath", folder + "/missing"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    ipc::Payload payload = ipc::Payload::from_json(c.args);
    ipc::Args args(c.command, payload);
    auto work = [&] {
      ipc::Call call{t.app(), args, "main"};
      return table.find(c.command)->handler(call);
    };
    const ipc::Reply whole = ipc::reply_of(work);
    ipc::Reply refused;
    {
      rlimit before{};
      ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
      const int lowest_free = ::dup(0);
      ::close(lowest_free);
      rlimit none = before;
      none.rlim_cur = static_cast<rlim_t>(lowest_free);  // no further descriptor
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
      refused = ipc::reply_of(work);
      ::setrlimit(RLIMIT_NOFILE, &before);
    }
    if (c.args.begin().value().get<std::string>().ends_with("/missing")) {
      EXPECT_EQ(refused.text(), "[]");  // a folder that is not there keeps its empty list
      continue;
    }
    ASSERT_TRUE(whole.ok);
    ASSERT_NE(whole.text(), "[]");
    EXPECT_FALSE(refused.ok) << refused.text();
    EXPECT_NE(refused.text().find("Too many open files"), std::string::npos) << refused.text();
  }
}

}  // namespace
}  // namespace halcyra::zulk_fs
