// The DevTools client against a real headless Chromium over its pipe and on a port the test
// sets, with pages served by the test itself, and against an endpoint of another user's.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "features/browser_cdp/endpoint.hpp"
#include "features/browser_cdp/network.hpp"
#include "features/browser_cdp/owner.hpp"
#include "features/browser_cdp/pipe.hpp"
#include "features/browser_cdp/screenshot.hpp"
#include "features/browser_cdp/session.hpp"
#include "features/browser_cdp/socket.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/features/browser_cdp/support/browser_process.hpp"
#include "tests/support/child_temporary.hpp"
#include "tests/support/connection_flood.hpp"
#include "tests/support/foreign_user.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::browser_cdp {
namespace {

using json::Json;

std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(TabRecords, OnlyPageTabsWithSocketAddressesAreRead) {
  struct Case {
    Json entry;
    bool read;
  };
  const Case cases[] = {
      {{{"type", "page"}, {"id", "A"}, {"url", "u"}, {"title", "t"}, {"webSocketDebuggerUrl", "ws://x/1"}}, true},
      {{{"type", "page"}, {"id", "A"}, {"webSocketDebuggerUrl", "ws://x/1"}}, true},
      {{{"type", "iframe"}, {"id", "A"}, {"webSocketDebuggerUrl", "ws://x/1"}}, false},
      // The id is not needed to connect: a tab without one, or with one of another type, is read.
      {{{"type", "page"}, {"id", 5}, {"webSocketDebuggerUrl", "ws://x/1"}}, true},
      {{{"type", "page"}, {"url", "https://www.xiaohongshu.com/"}, {"webSocketDebuggerUrl", "ws://x/1"}}, true},
      {{{"type", "page"}, {"id", "A"}}, false},
      {Json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(cdp_tab_from_json(c.entry).has_value(), c.read) << c.entry.dump();
  auto tab = cdp_tab_from_json({{"type", "page"}, {"id", "A"}, {"url", 3}, {"webSocketDebuggerUrl", "ws://x/1"}});
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->url, "");
  auto without_id = cdp_tab_from_json({{"type", "page"}, {"webSocketDebuggerUrl", "ws://x/2"}});
  ASSERT_TRUE(without_id);
  EXPECT_EQ(without_id->id, "");
  EXPECT_EQ(without_id->webSocketDebuggerUrl, "ws://x/2");
}

TEST(EndpointOwner, LoopbackAddressesAreKnown) {
  for (const char* address : {"127.0.0.1", "127.1.2.3", "::1", "[::1]", "::ffff:127.0.0.1"})
    EXPECT_TRUE(is_loopback_address(address)) << address;
  for (const char* address : {"10.0.0.1", "::ffff:10.0.0.1", "0.0.0.0", "::", "localhost", ""})
    EXPECT_FALSE(is_loopback_address(address)) << address;
}

// A DevTools endpoint another user runs on loopback: its version may be asked, and nothing else
// goes to it (no tab made or listed, no tab socket opened); each refusal names the port.
TEST(EndpointOwner, AnotherUsersEndpointIsAskedOnlyItsVersion) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user is played by root";
  testing::ForeignListener foreign(static_cast<std::uint16_t>(testing::free_loopback_port()));
  ASSERT_TRUE(foreign.listening());
  const std::string port = std::to_string(foreign.port());
  const std::string refusal = "端口 " + port + " 上的浏览器调试服务属于另一个用户（uid 65534），已拒绝连接";
  DevtoolsHttp http;
  const std::string base = cdp_base_url(foreign.port());
  EXPECT_TRUE(cdp_endpoint_ready(http, base));
  EXPECT_EQ(failure_of([&] { cdp_new_tab(http, base, "about:blank"); }), "无法创建浏览器标签页：" + refusal);
  EXPECT_EQ(failure_of([&] { cdp_list_tabs(http, base); }), "无法连接浏览器：" + refusal);
  EXPECT_EQ(failure_of([&] { http.request("GET", base, "/json/version?x"); }), refusal);
  EXPECT_EQ(failure_of([&] { CdpSocket::open("ws://127.0.0.1:" + port + "/devtools/page/T", std::chrono::seconds(5)); }),
            refusal);
  EXPECT_EQ(foreign.requests(), std::vector<std::string>{"GET /json/version HTTP/1.1"});
}

TEST(LaunchLine, SandboxIsDroppedOnlyForRoot) {
  auto user = browser_launch_argv("/usr/bin/chromium", "/p", true, 49334, false);
  EXPECT_EQ(user, (std::vector<std::string>{"/usr/bin/chromium", "--remote-debugging-port=49334",
                                            "--remote-debugging-address=127.0.0.1", "--no-first-run",
                                            "--no-default-browser-check", "--user-data-dir=/p",
                                            "--headless=new", "about:blank"}));
  auto root = browser_launch_argv("/usr/bin/chromium", "/p", false, 49333, true);
  EXPECT_EQ(root.back(), "about:blank");
  EXPECT_EQ(root[root.size() - 2], "--no-sandbox");
  EXPECT_FALSE(testing::has_arg(root, "--headless=new"));
}

// The back end's own browsers: over the pipe, never a port, and the sandbox kept for a user who
// is not root (the suite runs as root, so both are built here).
TEST(LaunchLine, TheBackEndsOwnBrowserHasThePipeAndTheSandboxUnlessRoot) {
  struct Case {
    bool as_root;
    bool headless;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {false, true, {"/usr/bin/chromium", "--remote-debugging-pipe", "--no-first-run",
                     "--no-default-browser-check", "--disable-breakpad", "--user-data-dir=/p",
                     "--headless=new", "about:blank"}},
      {true, false, {"/usr/bin/chromium", "--remote-debugging-pipe", "--no-first-run",
                     "--no-default-browser-check", "--disable-breakpad", "--user-data-dir=/p",
                     "--no-sandbox", "about:blank"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(browser_pipe_argv("/usr/bin/chromium", "/p", c.headless, c.as_root), c.argv);
}

TEST(LaunchLine, FinderPrefersPathNamesThenInstallPaths) {
  testing::TempDir dir;
  util::write_file(dir.path() / "chrome", "");  // not executable: passed over
  util::write_file(dir.path() / "edge", "");
  std::filesystem::permissions(dir.path() / "edge", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  EXPECT_EQ(find_browser_in({"no-such-browser-here"}, {dir.path() / "chrome", dir.path() / "edge"}),
            dir.path() / "edge");
  EXPECT_FALSE(find_browser_in({"no-such-browser-here"}, {dir.path() / "chrome"}));
  EXPECT_TRUE(find_browser_in({"sh"}, {}));
}

// The same client over both ways to a browser: the pipe of one the back end starts (its own
// work), and a DevTools port the user set (the crawler's login browser, a program of the
// user's).
class Browser : public ::testing::TestWithParam<bool> {
 protected:
  Browser() {
    server_.on().Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><head><title>Page</title></head><body style='height:3000px'>"
                      "<h1 id='t'>Hello</h1><script>fetch('/api/data', {method: 'POST'});</script></body></html>",
                      "text/html");
    });
    server_.on().Post("/api/data", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"ok\":true}", "application/json");
    });
    base_ = server_.start();
    if (piped()) {
      endpoint_ = ensure_browser(profile(), true, stop_.get_token(), kept_);
      return;
    }
    port_ = static_cast<std::uint16_t>(testing::free_loopback_port());
    platform::ChildOptions options;
    options.argv = browser_launch_argv(find_browser(), profile(), true, port_, ::geteuid() == 0);
    options.group = platform::ChildOptions::Group::NewSession;
    options.discard_output = true;
    testing::give_child_temporary(options, profile_.path() / "tmp");
    on_port_.emplace(platform::ChildProcess::spawn(options));
    endpoint_.http = std::make_shared<DevtoolsHttp>();
    endpoint_.base_url = cdp_base_url(port_);
    for (int i = 0; i < 80 && !cdp_endpoint_ready(*endpoint_.http, endpoint_.base_url); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ~Browser() override {
    session_.reset();
    kept_.reset();
    on_port_.reset();
  }

  static bool piped() { return GetParam(); }
  std::filesystem::path profile() const { return profile_.path() / "profile"; }

  CdpSession& open() {
    session_ = open_blank_session(endpoint_, true,
                                  CallBounds{stop_.get_token(), std::chrono::milliseconds(10000)});
    return *session_;
  }

  halcyra::testing::FakeService server_;
  std::string base_;
  halcyra::testing::TempDir profile_;
  std::stop_source stop_;
  std::uint16_t port_ = 0;
  std::optional<PipedBrowser> kept_;
  std::optional<platform::ChildProcess> on_port_;
  BrowserEndpoint endpoint_;
  CdpSessionPtr session_;
};

INSTANTIATE_TEST_SUITE_P(OverPipeAndPort, Browser, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Pipe" : "UserSetPort";
                         });

// The back end's own browser: over its pipe, no port, in a session of its own, the sandbox
// dropped only for root, reused while it runs and started again once it ended. The user's
// port: the browser listens there, on loopback.
TEST_P(Browser, StartsInASessionOfItsOwnAndIsReusedWhileItRuns) {
  auto pids = piped() ? testing::piped_browser_processes(profile())
                      : testing::browser_processes(port_, profile());
  ASSERT_EQ(pids.size(), 1u);
  auto argv = testing::process_argv(pids[0]);
  EXPECT_TRUE(testing::has_arg(argv, "--headless=new"));
  EXPECT_EQ(testing::has_arg(argv, "--no-sandbox"), ::geteuid() == 0);
  EXPECT_EQ(::getsid(pids[0]), pids[0]);
  EXPECT_NE(::getsid(pids[0]), ::getsid(0));
  if (!piped()) {
    EXPECT_TRUE(testing::has_arg(argv, "--remote-debugging-address=127.0.0.1"));
    EXPECT_EQ(loopback_listener_uid(port_), ::geteuid());
    return;
  }
  for (const std::string& arg : argv) EXPECT_EQ(arg.find("--remote-debugging-port"), std::string::npos);
  // A second look finds it answering and starts nothing.
  auto again = ensure_browser(profile(), true, stop_.get_token(), kept_);
  EXPECT_EQ(again.pipe, endpoint_.pipe);
  EXPECT_EQ(testing::piped_browser_processes(profile()), pids);
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(failure_of([&] { ensure_browser(profile(), true, stopped.get_token(), kept_); }),
            "流程已停止");
  // Once it ended, the next look starts another.
  kept_->child.kill_tree();
  for (int i = 0; i < 100 && !kept_->pipe->closed(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto next = ensure_browser(profile(), true, stop_.get_token(), kept_);
  EXPECT_NE(next.pipe, endpoint_.pipe);
  EXPECT_EQ(open_blank_session(next, true, CallBounds{{}, std::chrono::milliseconds(10000)})
                ->evaluate("6 * 7"),
            Json(42));
}

TEST_P(Browser, CallsMatchTheirRepliesAndEvaluationsUnpackValues) {
  CdpSession& session = open();
  EXPECT_EQ(session.next_call_id, 2u);
  EXPECT_EQ(session.evaluate("1 + 1"), Json(2));
  EXPECT_EQ(session.next_call_id, 3u);
  EXPECT_TRUE(session.evaluate("undefined").is_null());
  EXPECT_EQ(session.evaluate("Promise.resolve({a: [1, 'x']})"), Json::parse(R"({"a":[1,"x"]})"));
  EXPECT_EQ(failure_of([&] { session.evaluate("throw new Error('boom')"); }).rfind("页面脚本执行失败：Error: boom", 0), 0u);
  std::string refused = failure_of([&] { session.call("No.suchMethod", Json::object()); });
  EXPECT_EQ(refused.rfind("浏览器操作 No.suchMethod 失败：{", 0), 0u) << refused;
  EXPECT_EQ(failure_of([&] { session.navigate("ftp://example", 5000, stop_.get_token()); }),
            "打开网页只接受 http、https 或 file 地址");
  session.navigate(base_ + "/page", 10000, stop_.get_token());
  EXPECT_EQ(session.evaluate("document.title"), Json("Page"));
  EXPECT_EQ(session.evaluate("document.getElementById('t').textContent"), Json("Hello"));
}

TEST_P(Browser, AReplyThatNeverComesEndsAtTheLimitOrTheStopSignal) {
  CdpSession& session = open();
  session.bounds.limit = std::chrono::milliseconds(1000);
  EXPECT_EQ(failure_of([&] { session.evaluate("new Promise(() => {})"); }),
            "浏览器操作 Runtime.evaluate 没有在 1000 毫秒内响应");
  // The link stays usable: later replies are matched by their own ids.
  EXPECT_EQ(session.evaluate("40 + 2"), Json(42));
  std::stop_source stop;
  session.bounds = CallBounds{stop.get_token(), std::chrono::milliseconds(30000)};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of([&] { session.evaluate("new Promise(() => {})"); }), "流程已停止");
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_P(Browser, NetworkCaptureSeesTheResponsesOfThePage) {
  CdpSession& session = open();
  network_start(session, "/api/");
  session.navigate(base_ + "/page", 10000, stop_.get_token());
  Json entry = network_wait_request(session, "/api/data", "post", 10000, stop_.get_token());
  EXPECT_EQ(entry["method"], "POST");
  EXPECT_EQ(entry["status"], 200);
  EXPECT_EQ(entry["mimeType"], "application/json");
  EXPECT_EQ(failure_of([&] { network_wait_request(session, "/api/data", "", 1000, stop_.get_token()); }),
            "等待网络请求超时");
  network_wait_idle(session, 10000, stop_.get_token());
  network_stop(session);
  EXPECT_FALSE(session.network.on);
}

TEST_P(Browser, TheRecorderKeepsItsBounds) {
  CdpSession& session = open();
  auto response = [](const std::string& id, const std::string& url, Json status) {
    return Json{{"method", "Network.responseReceived"},
                {"params", {{"requestId", id}, {"response", {{"url", url}, {"status", status}, {"mimeType", "t"}}}}}};
  };
  cdp_network_capture(session, response("x", "http://a/0", 200));
  EXPECT_TRUE(session.network.entries.empty());  // capture off
  session.network.on = true;
  cdp_network_capture(session, Json{{"method", "Network.requestWillBeSent"},
                                    {"params", {{"requestId", "r1"}, {"request", {{"url", "http://a/1"}, {"method", "PUT"}}}}}});
  cdp_network_capture(session, response("r1", "http://a/1", 201));
  cdp_network_capture(session, response("r2", "data:text", 200));
  cdp_network_capture(session, response("r3", "data", 200.0));
  cdp_network_capture(session, response("r4", "http://a/" + std::string(2000, 'x'), 200));
  ASSERT_EQ(session.network.entries.size(), 2u);
  EXPECT_EQ(json::dump(session.network.entries[0]), R"({"url":"http://a/1","method":"PUT","status":201,"mimeType":"t"})");
  EXPECT_EQ(session.network.entries[1]["status"], 0);
  for (int i = 0; i < 201; ++i) cdp_network_capture(session, response("n", "http://b/" + std::to_string(i), 200));
  ASSERT_EQ(session.network.entries.size(), 200u);
  EXPECT_EQ(session.network.entries.front()["url"], "http://b/1");
  session.network.requests.clear();
  for (int i = 0; i < 400; ++i)
    cdp_network_capture(session, Json{{"method", "Network.requestWillBeSent"},
                                      {"params", {{"requestId", std::to_string(i)}, {"request", {{"url", "u"}}}}}});
  EXPECT_EQ(session.network.requests.size(), 400u);
  cdp_network_capture(session, Json{{"method", "Network.requestWillBeSent"},
                                    {"params", {{"requestId", "last"}, {"request", {{"url", "u"}}}}}});
  EXPECT_TRUE(session.network.requests.empty());
}

TEST_P(Browser, ScreenshotsAndScriptsInEveryTab) {
  CdpSession& session = open();
  session.navigate(base_ + "/page", 10000, stop_.get_token());
  halcyra::testing::TempDir out;
  std::string viewport = cdp_screenshot(session, std::nullopt, out.path() / "shots", "view", false);
  std::string full = cdp_screenshot(session, std::nullopt, out.path() / "shots", "full", true);
  EXPECT_EQ(viewport, (out.path() / "shots" / "view.png").string());
  for (const std::string& file : {viewport, full}) EXPECT_EQ(util::read_file(file).substr(1, 3), "PNG");
  auto values = cdp_eval_all_tabs(session, "location.href.startsWith('http') ? 1 : 0",
                                  CallBounds{stop_.get_token(), std::chrono::milliseconds(10000)});
  EXPECT_GE(values.size(), 2u);  // the start tab and ours
  EXPECT_NE(std::find(values.begin(), values.end(), Json(1)), values.end());
}

}  // namespace
}  // namespace halcyra::browser_cdp
