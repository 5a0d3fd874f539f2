// DevTools over a browser's pipe: a real headless Chromium started with its pipe, and a stand-in
// of the suite's own (a shell that writes what a browser would) for what a real one does not do
// on demand: messages cut across reads, a message past the bound, an end before answering.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <vector>
#include <string>
#include <thread>

#include "tests/support/odd_tmpdirs.hpp"
#include "features/browser_cdp/pipe.hpp"
#include "features/browser_cdp/session.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/support/child_listeners.hpp"
#include "tests/support/child_temporary.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/folder_creations.hpp"
#include "tests/support/foreign_user.hpp"
#include "tests/support/long_user_folders.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::browser_cdp {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Chromium's own over its pipe, its profile and temporary folder inside the test's folder.
platform::ChildOptions chromium_options(const std::filesystem::path& folder) {
  const std::filesystem::path profile = folder / "profile";
  platform::ChildOptions options;
  testing::give_child_temporary(options, folder / "tmp");
  options.argv = {"/usr/bin/chromium", "--headless=new", kPipeArgument, "--no-first-run",
                  "--user-data-dir=" + profile.string()};
  if (::geteuid() == 0) options.argv.emplace_back("--no-sandbox");
  options.argv.emplace_back("about:blank");
  options.group = platform::ChildOptions::Group::NewSession;
  options.discard_output = true;
  return options;
}

TEST(PipeBrowser, TabsAndSessionsGoOverThePipe) {
  testing::TempDir dir;
  PipedBrowser browser = start_piped_browser(chromium_options(dir.path()));
  CallBounds bounds{{}, 20s};
  const std::string id = pipe_new_tab(*browser.pipe, "about:blank", bounds);
  EXPECT_FALSE(id.empty());
  BrowserTab tab;
  tab.id = id;
  auto first = CdpSession::attach(browser.pipe, tab, true, bounds);
  auto second = CdpSession::attach(browser.pipe, tab, true, bounds);
  EXPECT_EQ(first->evaluate("40 + 2"), Json(42));
  first->evaluate("window.mark = 'one'");
  // Two sessions of one tab each get their own replies.
  EXPECT_EQ(second->evaluate("window.mark"), Json("one"));
  EXPECT_EQ(first->evaluate("1 + 1"), Json(2));
  std::vector<BrowserTab> tabs = pipe_list_tabs(*browser.pipe, bounds);
  EXPECT_NE(std::find_if(tabs.begin(), tabs.end(), [&](const BrowserTab& t) { return t.id == id; }),
            tabs.end());
  std::string refused = testing::error_of([&] { first->call("No.suchMethod", Json::object()); });
  EXPECT_EQ(refused.rfind("浏览器操作 No.suchMethod 失败：{", 0), 0u) << refused;
  // A closed tab ends its sessions' waits.
  pipe_close_tab(*browser.pipe, id, bounds);
  first->bounds.limit = 20s;
  EXPECT_EQ(testing::error_of([&] { first->evaluate("1"); }), "浏览器连接已关闭");
  // The browser's end closes the pipe: a call fails at once.
  browser.child.kill_tree();
  EXPECT_EQ(testing::error_of([&] { browser.pipe->call("Browser.getVersion", Json::object(), bounds); })
                .rfind("浏览器", 0),
            0u);
  EXPECT_TRUE(browser.pipe->closed());
}

// A workflow's browser where the user's folders are 100 characters long: it starts, answers,
// writes nothing into the user's folders and listens on no TCP port.
TEST(PipeBrowser, AKeptBrowserStartsWhereTheUsersFoldersAreLong) {
  testing::TempDir base;
  testing::LongUserFolders folders(base.path());
  const auto before = testing::LongUserFolders::entries();
  testing::ListenerWatch watch;
  std::optional<PipedBrowser> kept;
  std::stop_source stop;
  BrowserEndpoint endpoint = ensure_browser(base.path() / "profile", true, stop.get_token(), kept);
  auto session = open_blank_session(endpoint, true, CallBounds{{}, 20s});
  EXPECT_EQ(session->evaluate("'ok'"), Json("ok"));
  watch.stop();
  EXPECT_FALSE(watch.seen().empty());
  EXPECT_TRUE(watch.listening().empty()) << *watch.listening().begin();
  session.reset();
  kept.reset();
  std::vector<std::string> added;
  for (const std::string& entry : testing::LongUserFolders::entries())
    if (!before.count(entry)) added.push_back(entry);
  EXPECT_TRUE(added.empty()) << added.front();
}

// What a real browser does not do on demand, played by a shell on the pipe's descriptors: a
// reply cut across writes and followed by another in the same write, an event for a session
// nobody reads, and a browser that stops before it answers, told by its fatal line.
TEST(PipeBrowser, MessagesAreCutAtTheirEndsWhateverTheWritesAndAnEarlyEndIsTold) {
  platform::ChildOptions options;
  // Reads the first request, then answers it in pieces.
  options.argv = {"sh", "-c",
                  "head -c 1 <&3 >/dev/null; "
                  "printf '{\"method\":\"Page.x\",\"sessionId\":\"nobody\"}\\000{\"id\":107' >&4; "
                  "sleep 0.2; printf '3741824,\"result\":{\"a\":1}}\\000{\"id\":5}\\000' >&4; "
                  "sleep 5"};
  options.discard_output = true;
  PipedBrowser fake = start_piped_browser(options);
  EXPECT_EQ(fake.pipe->call("X.y", Json::object(), CallBounds{{}, 10s}), Json({{"a", 1}}));
  fake.child.kill_tree();

  // A message past the bound closes the pipe; a call then fails with the reason at once.
  {
    int to[2], from[2];
    ASSERT_EQ(::pipe2(to, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from, O_CLOEXEC), 0);
    platform::ChildOptions sleeper;
    sleeper.argv = {"sleep", "30"};
    auto child = platform::ChildProcess::spawn(sleeper);
    CdpPipe pipe(util::UniqueFd(to[1]), util::UniqueFd(from[0]),
                 platform::ChildEndWatch::of(child.pid()), 1024);
    util::UniqueFd browser_reads(to[0]), browser_writes(from[1]);
    const std::string endless(2048, 'x');
    ASSERT_EQ(::write(browser_writes.get(), endless.data(), endless.size()), 2048);
    for (int i = 0; i < 200 && !pipe.closed(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(testing::error_of([&] { pipe.call("X.y", Json::object(), CallBounds{{}, 30s}); }),
              "浏览器响应读取失败：a DevTools message longer than 1024 bytes");
    child.kill_tree();
  }

  // A message that would hold more than its bound once read fails the pipe with a text that
  // quotes only its head; the process goes on.
  {
    int to[2], from[2];
    ASSERT_EQ(::pipe2(to, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from, O_CLOEXEC), 0);
    platform::ChildOptions sleeper;
    sleeper.argv = {"sleep", "30"};
    auto child = platform::ChildProcess::spawn(sleeper);
    CdpPipe pipe(util::UniqueFd(to[1]), util::UniqueFd(from[0]),
                 platform::ChildEndWatch::of(child.pid()), 1 << 20, 64 * 1024);
    util::UniqueFd browser_reads(to[0]), browser_writes(from[1]);
    std::string many = "{\"id\":1,\"result\":[";
    for (int i = 0; i < 20000; ++i) many += i == 0 ? "[]" : ",[]";
    many += "]}";
    many.push_back('\0');
    std::thread writer([&] { (void)!::write(browser_writes.get(), many.data(), many.size()); });
    const std::string said =
        testing::error_of([&] { pipe.call("X.y", Json::object(), CallBounds{{}, 30s}); });
    writer.join();
    EXPECT_TRUE(said.starts_with("浏览器响应读取失败：a DevTools message of " +
                                 std::to_string(many.size() - 1) +
                                 " bytes holds more than 65536 bytes once read (it began: "
                                 "{\"id\":1,\"result\":[[],[]"))
        << said;
    EXPECT_LT(said.size(), 400u);
    child.kill_tree();
  }

  // The first browser on PATH stops before it answers: the refusal leads with its fatal line.
  testing::TempDir dir;
  const std::filesystem::path stand_in = dir.path() / "google-chrome";
  util::write_file(stand_in,
                   "#!/bin/sh\n"
                   "echo '/usr/bin/chromium: 9: [: 1: unexpected operator' >&2\n"
                   "echo '[1:1:FATAL:platform_channel.cc:88] Socket path too long' >&2\n"
                   "echo 'Received signal 5 SIGTRAP' >&2\n"
                   "exit 133\n");
  std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
  testing::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  std::optional<PipedBrowser> kept;
  const std::string said = testing::error_of([&] { ensure_browser(dir.path() / "profile", true, {}, kept); });
  EXPECT_EQ(said.rfind("浏览器在调试通道就绪前退出：[1:1:FATAL:platform_channel.cc:88] Socket path too long", 0),
            0u)
      << said;
  EXPECT_FALSE(kept);
}

// The workflow browser's start told by the browser's own reason: past 256 KiB of output, after
// a silent exit (with its code), for a browser that closes its pipe but stays (ended at once),
// and for one that says why and hangs (ended at the start's limit, its words quoted).
TEST(PipeBrowser, AStartFailureIsToldByTheBrowsersReason) {
  testing::TempDir dir;
  const std::string noise =
      "i=0; while [ $i -lt 6000 ]; do echo \"[1:2:INFO:noise.cc(1)] line $i of the browser's "
      "chatter that says nothing at all\" >&2; i=$((i+1)); done\n";
  const std::filesystem::path pid_file = dir.path() / "pid";
  struct Case {
    const char* what;
    std::string body;
    std::string lead;
  };
  const std::vector<Case> cases = {
      {"a fatal line before 400 KiB of output",
       "echo '[1:1:FATAL:x.cc(1)] Early reason' >&2\n" + noise + "exit 1\n",
       "浏览器在调试通道就绪前退出：[1:1:FATAL:x.cc(1)] Early reason\n"},
      {"a silent exit", "exit 7\n", "浏览器在调试通道就绪前退出：程序没有任何输出便退出了（退出码 7）"},
      {"a pipe closed by a browser that stays",
       "echo $$ > '" + pid_file.string() + "'\necho 'closing' >&2\nexec 3>&- 4>&-\nexec sleep 300\n",
       "浏览器关闭了调试通道但仍在运行，已将其结束：closing"},
      {"a reason and then a hang, the pipe open (its 20 s)",
       "echo $$ > '" + pid_file.string() + "'\necho '[1:1:ERROR:x.cc(1)] Cannot reach the display' >&2\n" +
           noise + "exec sleep 300\n",
       "浏览器调试通道没有在限定时间内就绪，已超时，浏览器已被结束。浏览器的输出："
       "[1:1:ERROR:x.cc(1)] Cannot reach the display\n"},
  };
  const std::filesystem::path stand_in = dir.path() / "google-chrome";
  testing::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    util::write_file(stand_in, "#!/bin/sh\n" + c.body);
    std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
    std::optional<PipedBrowser> kept;
    const std::string said =
        testing::error_of([&] { ensure_browser(dir.path() / "profile", true, {}, kept); });
    EXPECT_TRUE(said.starts_with(c.lead)) << said.substr(0, 300);
    EXPECT_LT(said.size(), 2400u);
    EXPECT_FALSE(kept);
    // A browser that stayed was ended with its tree.
    if (std::filesystem::exists(pid_file)) {
      EXPECT_NE(::kill(std::stoi(util::read_file(pid_file)), 0), 0);
      std::filesystem::remove(pid_file);
    }
  }
}

// A workflow browser that fails at its start having started a background process (which holds
// nothing of ours): the start is answered with the browser's reason and the background process
// is gone with it.
TEST(PipeBrowser, WhatAFailedStartLeftRunningEndsWithIt) {
  testing::TempDir dir;
  const std::string marker = "7" + std::to_string(::getpid() % 100000) + "3";
  const std::filesystem::path stand_in = dir.path() / "google-chrome";
  util::write_file(stand_in, "#!/bin/sh\nsetsid sleep " + marker + " </dev/null >/dev/null 2>&1 3>&- 4>&- &\n"
                             "echo '[1:1:FATAL:x.cc(1)] cannot start' >&2\nexit 1\n");
  std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
  testing::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  std::optional<PipedBrowser> kept;
  const std::string said = testing::error_of([&] { ensure_browser(dir.path() / "profile", true, {}, kept); });
  EXPECT_TRUE(said.starts_with("浏览器在调试通道就绪前退出：[1:1:FATAL:x.cc(1)] cannot start")) << said;
  int left = 0;
  for (int i = 0; i < 100 && (left = testing::count_processes_holding("sleep " + marker)) > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(left, 0);
}

// The workflow browser started in the TMPDIRs a misconfigured or odd environment gives (another
// user's open to all, one open to all without the sticky bit, a read-only one, a file, a
// relative path, one with a byte that is not UTF-8): it answers, and nothing of its run is ever
// made in the folder.
TEST(PipeBrowser, AKeptBrowserStartsWhateverTheTmpdirIs) {
  testing::TempDir dir;
  const std::string base = dir.path().string();
  const std::vector<halcyra::testing::OddTmpdir> cases = halcyra::testing::make_odd_tmpdirs(base);
  for (const halcyra::testing::OddTmpdir& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScopedEnv tmp("TMPDIR", c.tmpdir);
    std::optional<testing::FolderCreations> made;
    if (c.watched) made.emplace(c.tmpdir);
    std::optional<PipedBrowser> kept;
    BrowserEndpoint endpoint = ensure_browser(dir.path() / "profile", true, {}, kept);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->run->path().string().starts_with(c.tmpdir + "/")) << kept->run->path();
    const Json version = endpoint.pipe->call("Browser.getVersion", Json::object(), CallBounds{{}, 20s});
    EXPECT_TRUE(version.contains("product")) << json::dump(version);
    kept.reset();
    if (made) {
      const std::set<std::string> names = made->names();
      EXPECT_TRUE(names.empty()) << *names.begin();
    }
  }
}

}  // namespace
}  // namespace halcyra::browser_cdp
