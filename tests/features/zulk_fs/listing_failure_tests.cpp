// A listing whose task fails (memory short while it reads the folder) answers the failure, never
// an empty folder: each allocation of the call failed in turn, the answer is the whole listing or
// the out-of-memory text, and no answer names the library's exception; a folder the process
// cannot open for want of descriptors (as for want of memory) is a failure too.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/out_of_memory.hpp"
#include "features/zulk_fs/commands.hpp"
#include "ipc/args.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"
#include "tests/support/failing_allocations.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::zulk_fs {
namespace {

using halcyra::testing::FailingAllocations;

TEST(ZulkFsListingFailure, AFailedTaskIsAnsweredAsItsFailureNeverAsAnEmptyFolder) {
  halcyra::testing::TestApp t;
  ipc::CommandTable table;
  register_zulk_fs_commands(table);
  halcyra::testing::TempDir dir;
  for (int i = 0; i < 40; ++i) std::ofstream(dir.path() / ("file" + std::to_string(i) + ".txt"));
  const std::string folder = dir.path().string();
  // The call as the front end's reply path makes it, on this thread; what the call is given is
  // made before, so that only the command's own allocations fail.
  struct Prepared {
    ipc::Payload payload;
    std::optional<ipc::Args> args;
    std::function<json::Json()> work;
  };
  auto prepare = [&](const char* command, const json::Json& args) {
    auto prepared = std::make_unique<Prepared>();
    prepared->payload = ipc::Payload::from_json(args);
    prepared->args.emplace(command, prepared->payload);
    prepared->work = [&t, &table, command, p = prepared.get()] {
      ipc::Call call{t.app(), *p->args, "main"};
      return table.find(command)->handler(call);
    };
    return prepared;
  };
  auto reply = [&](const char* command, const json::Json& args) {
    auto prepared = prepare(command, args);
    return ipc::reply_of(prepared->work);
  };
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
    const ipc::Reply whole = reply(c.command, c.args);
    ASSERT_TRUE(whole.ok);
    ASSERT_NE(whole.text(), "[]");
    std::size_t asked = 0;
    {
      auto prepared = prepare(c.command, c.args);
      FailingAllocations count(FailingAllocations::kEvery, 0);
      (void)ipc::reply_of(prepared->work);
      asked = count.asked();
    }
    int failures = 0;
    for (std::size_t pass = 0; pass < asked; ++pass) {
      SCOPED_TRACE(pass);
      ipc::Reply answer;
      {
        auto prepared = prepare(c.command, c.args);
        FailingAllocations fail(pass, 1);
        answer = ipc::reply_of(prepared->work);
      }
      const std::string text = answer.text();
      EXPECT_EQ(text.find("std::"), std::string::npos) << text;
      if (answer.ok) {
        EXPECT_EQ(text, whole.text());
      } else {
        ++failures;
        EXPECT_NE(text.find(app::kOutOfMemoryText), std::string::npos) << text;
      }
    }
    EXPECT_GT(failures, 0);
    // A folder that is not there keeps its empty list.
    json::Json missing = c.args;
    missing.begin().value() = (dir.path() / "missing").string();
    EXPECT_EQ(reply(c.command, missing).text(), "[]");
  }
}

// The process out of descriptors while the folders are opened (what the C library's opendir
// also answers when its buffer cannot be had: the call's failure, not the folder's).
TEST(ZulkFsListingFailure, AFolderTheProcessCannotOpenIsAFailureNeverAnEmptyFolder) {
  halcyra::testing::TestApp t;
  ipc::CommandTable table;
  register_zulk_fs_commands(table);
  halcyra::testing::TempDir dir;
  std::ofstream(dir.path() / "a.txt");
  const std::string folder = dir.path().string();
  struct Case {
    const char* command;
    json::Json args;
  };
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
