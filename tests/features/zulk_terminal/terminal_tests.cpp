// Interactive terminals through their commands and events, with real shells.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/paths.hpp"
#include "platform/system/secrets.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/test_support.hpp"
#include "util/base64.hpp"
#include "features/zulk_terminal/manager.hpp"

namespace halcyra::zulk_terminal {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::TestApp;

class TerminalTest : public ::testing::Test {
 protected:
  TestApp app_{false};

  testing::InvokeResult open(const std::string& id, json::Json extra = json::Json::object()) {
    json::Json args{{"id", id}, {"cols", 80}, {"rows", 24}, {"shell", "/bin/sh"}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return app_.invoke("zulkTerminalOpen", args);
  }
  void write(const std::string& id, const std::string& data) {
    auto r = app_.invoke("zulkTerminalWrite", {{"id", id}, {"data", data}});
    ASSERT_TRUE(r.ok) << r.error;
  }
  // Every data event of the terminal so far, decoded and joined.
  std::string output(const std::string& id, std::size_t* largest = nullptr) {
    std::string joined;
    for (const auto& e : app_.events().events()) {
      if (e.name != "terminal:data:" + id) continue;
      std::string bytes =
          util::base64_decode(json::parse(e.payload)["dataBase64"].get<std::string>());
      if (largest) *largest = std::max(*largest, bytes.size());
      joined += bytes;
    }
    return joined;
  }
  // Waits (bounded) until the terminal's output holds text.
  bool wait_output(const std::string& id, const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (output(id).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no \"" << text << "\" in: " << output(id);
    return false;
  }
  json::Json list() { return app_.invoke("zulkTerminalList").value; }
};

TEST_F(TerminalTest, OpenWriteResizeInfoKill) {
  auto opened = open("t1");
  ASSERT_TRUE(opened.ok) << opened.error;
  EXPECT_EQ(opened.dump(), R"({"success":true})");
  EXPECT_EQ(open("t1", {{"cols", 5}}).dump(), R"({"success":true,"reused":true})");
  EXPECT_EQ(json::dump(list()), R"({"success":true,"terminals":["t1"]})");

  write("t1", "stty size; echo marker_$((2+3))\n");
  EXPECT_TRUE(wait_output("t1", "24 80"));
  EXPECT_TRUE(wait_output("t1", "marker_5"));
  EXPECT_TRUE(app_.invoke("zulkTerminalResize", {{"id", "t1"}, {"cols", 0}, {"rows", 0}}).ok);
  write("t1", "stty size\n");
  EXPECT_TRUE(wait_output("t1", "1 1"));
  EXPECT_TRUE(app_.invoke("zulkTerminalResize", {{"id", "t1"}, {"cols", 120}, {"rows", 40}}).ok);
  write("t1", "stty size\n");
  EXPECT_TRUE(wait_output("t1", "40 120"));

  auto info = app_.invoke("zulkTerminalGetInfo", {{"id", "t1"}});
  ASSERT_TRUE(info.ok);
  EXPECT_TRUE(info.value["info"]["pid"].is_number_integer());
  EXPECT_EQ(json::dump(info.value["info"]["cwd"]), "null");
  EXPECT_EQ(info.value["info"]["shell"], "/bin/sh");

  EXPECT_EQ(app_.invoke("zulkTerminalKill", {{"id", "t1"}}).dump(), R"({"success":true})");
  auto exit = app_.events().wait_for("terminal:exit:t1", 10s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->payload, R"({"code":null})");
  EXPECT_EQ(json::dump(list()), R"({"success":true,"terminals":[]})");
  EXPECT_EQ(app_.invoke("zulkTerminalKill", {{"id", "t1"}}).error, "Terminal t1 not found");
}

TEST_F(TerminalTest, UnknownIds) {
  struct Case {
    std::string command;
    json::Json args;
  };
  for (const Case& c :
       std::vector<Case>{{"zulkTerminalWrite", {{"id", "nope"}, {"data", "x"}}},
                         {"zulkTerminalResize", {{"id", "nope"}, {"cols", 1}, {"rows", 1}}},
                         {"zulkTerminalGetInfo", {{"id", "nope"}}},
                         {"zulkTerminalKill", {{"id", "nope"}}}}) {
    EXPECT_EQ(app_.invoke(c.command, c.args).error, "Terminal nope not found") << c.command;
  }
  EXPECT_EQ(app_.invoke("zulkTerminalOpen", {{"id", "x"}, {"cols", 70000}, {"rows", 1}}).error,
            "invalid args `cols` for command `zulkTerminalOpen`: invalid value: integer `70000`, "
            "expected u16");
}

TEST_F(TerminalTest, ShellThatExitsEndsTheTerminalAndTheIdCanOpenAgain) {
  ASSERT_TRUE(open("t2").ok);
  write("t2", "exit\n");
  ASSERT_TRUE(app_.events().wait_for("terminal:exit:t2", 10s));
  for (int i = 0; i < 100 && list()["terminals"].size() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(json::dump(list()["terminals"]), "[]");
  auto again = open("t2");
  EXPECT_EQ(again.dump(), R"({"success":true})");
  EXPECT_TRUE(app_.invoke("zulkTerminalKill", {{"id", "t2"}}).ok);
}

TEST_F(TerminalTest, WorkingFolderAndSpawnFailure) {
  TempDir dir;
  const std::string padded = "  " + dir.path().string() + " ";
  ASSERT_TRUE(open("t3", {{"cwd", padded}}).ok);
  write("t3", "pwd\n");
  EXPECT_TRUE(wait_output("t3", dir.path().string() + "\r\n"));
  EXPECT_EQ(app_.invoke("zulkTerminalGetInfo", {{"id", "t3"}}).value["info"]["cwd"], padded);
  EXPECT_TRUE(app_.invoke("zulkTerminalKill", {{"id", "t3"}}).ok);

  // A folder that cannot be used (missing, a file) opens the shell in the home folder, and the
  // reply and the info say so.
  const std::string home = std::filesystem::weakly_canonical(app::home_dir()).string();
  std::ofstream(dir.path() / "plain.txt") << "x";
  const std::string unusable[] = {"/no/such/folder", (dir.path() / "plain.txt").string()};
  for (const std::string& asked : unusable) {
    SCOPED_TRACE(asked);
    const std::string id = "t4-" + std::to_string(&asked - unusable);
    auto opened = open(id, {{"cwd", asked}});
    ASSERT_TRUE(opened.ok) << opened.error;
    EXPECT_EQ(opened.value["cwd"], app::home_dir().string());
    EXPECT_EQ(opened.value["warning"], "工作目录不可用（不存在或不是文件夹）: " + asked +
                                           "；终端在 " + app::home_dir().string() + " 中打开");
    write(id, "pwd -P\n");
    EXPECT_TRUE(wait_output(id, home + "\r\n"));
    EXPECT_EQ(app_.invoke("zulkTerminalGetInfo", {{"id", id}}).value["info"]["cwd"],
              app::home_dir().string());
    EXPECT_TRUE(app_.invoke("zulkTerminalKill", {{"id", id}}).ok);
  }
  for (int i = 0; i < 100 && list()["terminals"].size() > 0; ++i) std::this_thread::sleep_for(20ms);

  EXPECT_EQ(open("t5", {{"shell", " No-Such-Program-Xyz "}}).error,
            "Failed to spawn command: No such file or directory (os error 2)");
  EXPECT_EQ(json::dump(list()["terminals"]), "[]");
}

TEST_F(TerminalTest, SingleBackspaceIsSentAsDelete) {
  ASSERT_TRUE(open("t6").ok);
  write("t6", "stty raw -echo; head -c 1 | od -An -tx1; head -c 2 | od -An -tx1\n");
  std::this_thread::sleep_for(300ms);  // let stty switch the terminal to raw mode first
  write("t6", "\x08");
  EXPECT_TRUE(wait_output("t6", " 7f"));
  write("t6", "a\x08");
  EXPECT_TRUE(wait_output("t6", " 61 08"));
  EXPECT_TRUE(app_.invoke("zulkTerminalKill", {{"id", "t6"}}).ok);
}

TEST_F(TerminalTest, OutputArrivesInChunksOfAtMost4096Bytes) {
  ASSERT_TRUE(open("t7").ok);
  write("t7", "stty -echo; head -c 20000 /dev/zero | tr '\\000' a; echo; echo done_$((1+1))\n");
  ASSERT_TRUE(wait_output("t7", "done_2"));
  std::size_t largest = 0;
  std::string all = output("t7", &largest);
  EXPECT_LE(largest, 4096u);
  EXPECT_NE(all.find(std::string(20000, 'a')), std::string::npos);
  EXPECT_TRUE(app_.invoke("zulkTerminalKill", {{"id", "t7"}}).ok);
}

// The terminals belong to their application: when it goes, their processes go with it.
TEST(TerminalShutdown, ProcessesEndWithTheApplication) {
  std::vector<pid_t> pids;
  {
    TestApp app(false);
    for (const char* id : {"s1", "s2"}) {
      ASSERT_TRUE(app.invoke("zulkTerminalOpen",
                             {{"id", id}, {"cols", 80}, {"rows", 24}, {"shell", "/bin/sh"}})
                      .ok);
      auto info = app.invoke("zulkTerminalGetInfo", {{"id", id}});
      pids.push_back(info.value["info"]["pid"].get<pid_t>());
    }
  }
  for (pid_t pid : pids) {
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = ::kill(pid, 0) != 0 && errno == ESRCH;  // ended and reaped
      if (!gone) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(gone) << pid;
  }
}

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// Stopping the back end while terminals print: every reader thread has ended by the time the
// registry is gone, so none emits on a destroyed application. One terminal prints without a
// pause; in the other a program in a session of its own keeps the terminal open after the
// shell is killed, so its reader would never see the end of the output.
TEST(TerminalShutdown, EveryReaderHasEndedWhenTheRegistryIsGone) {
  std::size_t before = thread_count();
  auto delivered = std::make_shared<std::atomic<int>>(0);
  auto registry_gone = std::make_shared<std::atomic<bool>>(false);
  auto late = std::make_shared<std::atomic<int>>(0);
  EventSink sink = [=](const std::string&, const json::Json&) {
    if (registry_gone->load()) ++*late;
    ++*delivered;
  };
  {
    TerminalManager terminals;
    ASSERT_FALSE(terminals.open("yes", 80, 24, std::nullopt, "/usr/bin/yes", sink));
    ASSERT_FALSE(terminals.open("holder", 80, 24, std::nullopt, "/bin/sh", sink));
    terminals.write("holder", "setsid sleep 3 & echo started\n");
    for (int i = 0; i < 200 && delivered->load() < 50; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(delivered->load(), 50);
  }
  registry_gone->store(true);
  // A joined thread leaves /proc/self/task a moment after the join returns (the kernel wakes
  // the joiner before it removes the task): allow it that moment, not a reader that runs on.
  for (int i = 0; i < 50 && thread_count() != before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(thread_count(), before);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(late->load(), 0);
}

// A terminal hangs up as a closed terminal window does, at its kill and at the back end's end:
// the shell's background job ends with it, while a job the user detached on purpose (a session of
// its own) is the user's and lives on.
TEST(TerminalHangUp, AShellsJobsEndWithItsTerminal) {
  const std::string mark = "9401" + std::to_string(::getpid() % 100000);
  for (bool by_kill : {true, false}) {
    SCOPED_TRACE(by_kill ? "zulkTerminalKill" : "the back end's end");
    const std::string job = mark + (by_kill ? ".1" : ".2");
    const std::string detached = mark + (by_kill ? ".3" : ".4");
    {
      TestApp app(false);
      auto opened = app.invoke("zulkTerminalOpen",
                               {{"id", "h"}, {"cols", 80}, {"rows", 24}, {"shell", "/bin/bash"}});
      ASSERT_TRUE(opened.ok) << opened.error;
      ASSERT_TRUE(app.invoke("zulkTerminalWrite",
                             {{"id", "h"}, {"data", "sleep " + job + " & setsid sleep " + detached + " &\n"}})
                      .ok);
      int running = 0;
      for (int i = 0; i < 400 && running < 2; ++i, std::this_thread::sleep_for(25ms))
        running = testing::count_processes_holding(job) + testing::count_processes_holding(detached);
      ASSERT_EQ(running, 2) << "the jobs never ran";
      if (by_kill) {
        EXPECT_TRUE(app.invoke("zulkTerminalKill", {{"id", "h"}}).ok);
      }
    }
    int left = testing::count_processes_holding(job);
    for (int i = 0; i < 100 && left > 0; ++i, std::this_thread::sleep_for(20ms))
      left = testing::count_processes_holding(job);
    EXPECT_EQ(left, 0) << "the shell's job outlived its terminal";
    EXPECT_EQ(testing::count_processes_holding(detached), 1) << "the detached job is the user's";
    // The detached job is ended here, by its id.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      std::string argv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (argv.find(detached) != std::string::npos)
        ::kill(std::atoi(entry.path().filename().c_str()), SIGKILL);
    }
  }
}

}  // namespace
}  // namespace halcyra::zulk_terminal
