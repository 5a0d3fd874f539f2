// DevTools over a browser's pipe: a real headless Chromium started with its pipe, and a stand-in
// of the suite's own (a shell that writes what a browser would) for what a real one does not do
// on demand: messages cut across reads, a message past the bound, an end before answering.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "features/browser_cdp/pipe.hpp"
#include "features/browser_cdp/session.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::browser_cdp {
namespace {

using json::Json;
using namespace std::chrono_literals;

std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

platform::ChildOptions chromium_options(const std::filesystem::path& profile) {
  platform::ChildOptions options;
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
  PipedBrowser browser = start_piped_browser(chromium_options(dir.path() / "profile"));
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
  std::string refused = failure_of([&] { first->call("No.suchMethod", Json::object()); });
  EXPECT_EQ(refused.rfind("浏览器操作 No.suchMethod 失败：{", 0), 0u) << refused;
  // A closed tab ends its sessions' waits.
  pipe_close_tab(*browser.pipe, id, bounds);
  first->bounds.limit = 20s;
  EXPECT_EQ(failure_of([&] { first->evaluate("1"); }), "浏览器连接已关闭");
  // The browser's end closes the pipe: a call fails at once.
  browser.child.kill_tree();
  EXPECT_EQ(failure_of([&] { browser.pipe->call("Browser.getVersion", Json::object(), bounds); })
                .rfind("浏览器", 0),
            0u);
  EXPECT_TRUE(browser.pipe->closed());
}

}  // namespace
}  // namespace halcyra::browser_cdp
