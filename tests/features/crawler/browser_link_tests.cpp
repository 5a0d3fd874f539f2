// The crawler's link to the user's browser: the DevTools port and login cookie, the status and
// launch commands, and the texts of the link's failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "features/crawler/browser.hpp"
#include "features/crawler/sources.hpp"
#include "json/json.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/features/crawler/crawler_fixture.hpp"
#include "tests/net/support/ws_test_server.hpp"
#include "tests/support/connection_flood.hpp"
#include "tests/support/foreign_user.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::crawler {
namespace {

using test::CrawlerApp;
using testing::ScopedEnv;

TEST(CrawlerPorts, EndpointPortAndLoginCookie) {
  const std::vector<std::pair<const char*, int>> ports = {
      {"http://127.0.0.1:9333/", 9333}, {" http://h:+80 ", 80}, {"9444", 9444},
      {"http://h", 9222},  // "//h" is not a number
      {"http://h:", 9222}, {"http://h:70000", 9222}, {"http://h:+", 9222}};
  for (const auto& [endpoint, port] : ports) EXPECT_EQ(crawler_endpoint_port(endpoint), port) << endpoint;
  const std::string twenty(20, 'x');
  const std::vector<std::pair<std::string, bool>> cookies = {
      {"a=1; web_session=" + std::string(19, 'x'), false},
      {"a=1; web_session=" + twenty, true},
      {"web_session=short; web_session=" + twenty, false},
      {"a=1;   web_session=" + twenty + "  ", true},
      {"", false}};
  for (const auto& [header, logged_in] : cookies)
    EXPECT_EQ(has_web_session_cookie(header), logged_in) << header;
}

// ---- browser status -------------------------------------------------------------------

TEST(CrawlerBrowserStatus, DeadPortFakeEndpointAndNonBrowser) {
  testing::FakeService devtools;
  devtools.on().Get("/json/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"Browser":"HeadlessChrome/1.0"})", "application/json");
  });
  devtools.on().Get("/json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"([{"id":"1","type":"page","url":"https://other.example/","webSocketDebuggerUrl":"ws://127.0.0.1:1/x"}])",
                    "application/json");
  });
  devtools.start();
  testing::FakeService other;
  other.on().Get("/json/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"Product":"x"})", "application/json");
  });
  other.start();
  // A port nobody listens on: one bound and released.
  int dead = 0;
  {
    testing::FakeService gone;
    gone.start();
    dead = gone.port();
  }
  CrawlerApp app;
  auto status = [&](const char* source, int port) {
    return app.invoke("content_crawler_browser_status",
                      json::Json{{"req", json::Json{{"sourceId", source}, {"debugPort", port}}}});
  };
  auto reply = status("weibo", dead);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.dump(), "{\"endpoint\":\"http://127.0.0.1:" + std::to_string(dead) +
                              "\",\"debugPort\":" + std::to_string(dead) +
                              ",\"cdpReady\":false,\"loggedIn\":false,\"message\":"
                              "\"浏览器 CDP 未连接，请先点击「启动浏览器」\"}");
  EXPECT_EQ(status("weibo", other.port()).value["cdpReady"], false);
  reply = status("weibo", devtools.port());
  EXPECT_EQ(reply.value["cdpReady"], true);
  EXPECT_EQ(reply.value["loggedIn"], true);
  EXPECT_EQ(reply.value["message"], "浏览器 CDP 已连接");
  reply = status("xiaohongshu", devtools.port());
  EXPECT_EQ(reply.value["loggedIn"], false);
  EXPECT_EQ(reply.value["message"],
            "浏览器已连接，但还没打开小红书页面。启动浏览器后会自动打开，或手动访问 xiaohongshu.com");
  EXPECT_EQ(status("XIAOHONGSHU", dead).error, "不支持的数据源");
  auto defaulted = app.invoke("content_crawler_browser_status",
                              json::Json{{"req", json::Json{{"sourceId", "douyin"}}}});
  EXPECT_EQ(defaulted.value["debugPort"], 9222);
  // The launch command's refusals before any browser work.
  auto launch = [&](const char* source) {
    return app.invoke("content_crawler_launch_browser",
                      json::Json{{"req", json::Json{{"sourceId", source}}}}).error;
  };
  EXPECT_EQ(launch("weibo"), "当前数据源不需要启动浏览器会话");
  EXPECT_EQ(launch("Xiaohongshu"), "不支持的数据源");
}

// ---- the browser link's texts --------------------------------------------------------

std::string failure_text(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

std::string parser_text(const std::string& text) {
  return failure_text([&] { json::parse(text); });
}

// A DevTools endpoint whose new-tab and tab-list answers the test sets.
struct FakeDevtools {
  testing::FakeService http;
  std::mutex mutex;
  std::string new_tab, tabs = "[]";
  FakeDevtools() {
    // Answered before routing: the client's PUT carries no body and no length, as Chrome takes it.
    http.on().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.method != "PUT" || req.path != "/json/new") return httplib::Server::HandlerResponse::Unhandled;
      std::lock_guard lock(mutex);
      res.set_content(new_tab, "application/json");
      return httplib::Server::HandlerResponse::Handled;
    });
    http.on().Get("/json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.set_content(tabs, "application/json");
    });
    http.start();
  }
  void answer(std::string new_tab_body, std::string tabs_body = "[]") {
    std::lock_guard lock(mutex);
    new_tab = std::move(new_tab_body);
    tabs = std::move(tabs_body);
  }
  std::string page(const std::string& socket, const std::string& url = "about:blank") {
    return json::dump(json::Json{{"id", "T1"}, {"type", "page"}, {"url", url},
                                 {"webSocketDebuggerUrl", socket}});
  }
};

int dead_port() {
  testing::FakeService gone;
  gone.start();
  return gone.port();
}

// The crawler tells its browser link's failures in its own words, whatever the shared DevTools
// client says elsewhere.
TEST(CrawlerBrowserTexts, NewTabAndCallFailures) {
  FakeDevtools devtools;
  const std::string endpoint = devtools.http.base_url() + "//";
  auto cookies = [&] {
    return failure_text([&] { cdp_fetch_cookies_after_login(endpoint, {"https://a.example"}); });
  };
  auto answering = [](std::function<void(testing::WsSession&)> script) {
    return std::make_unique<testing::WsTestServer>(std::move(script));
  };

  devtools.answer("not json");
  EXPECT_EQ(cookies(), "CDP 标签页响应不是 JSON：" + parser_text("not json"));
  devtools.answer(R"({"id":"T1","type":"page"})");
  EXPECT_EQ(cookies(), R"(CDP 标签页缺少 websocket 地址：{"id":"T1","type":"page"})");
  devtools.answer(devtools.page("ws://127.0.0.1:" + std::to_string(dead_port()) + "/devtools"));
  EXPECT_EQ(cookies().rfind("无法连接 CDP websocket：", 0), 0u) << cookies();

  struct Case {
    std::function<void(testing::WsSession&)> script;
    std::string error;
  } cases[] = {
      {[](testing::WsSession& s) {
         s.read();
         s.close(1000, "");
       },
       "CDP 连接已关闭"},
      {[](testing::WsSession& s) {
         s.read();
         s.write_text("not json");
         s.read();
       },
       "CDP 响应不是 JSON：" + parser_text("not json")},
      {[](testing::WsSession& s) {
         s.read();
         s.write_text(R"({"id":1,"error":{"code":-32601,"message":"nope"}})");
         s.read();
       },
       R"(CDP 调用 Page.enable 失败：{"code":-32601,"message":"nope"})"},
  };
  for (const Case& c : cases) {
    auto socket = answering(c.script);
    devtools.answer(devtools.page(socket->url("/devtools/page/T1")));
    EXPECT_EQ(cookies(), c.error);
  }

  const std::string dead = "http://127.0.0.1:" + std::to_string(dead_port());
  EXPECT_EQ(failure_text([&] { cdp_fetch_cookies_after_login(dead, {"https://a.example"}); })
                .rfind("无法创建 CDP 标签页：", 0),
            0u);
}

TEST(CrawlerBrowserTexts, TheUsersXiaohongshuTab) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(dead_port());
  EXPECT_EQ(failure_text([&] { xhs_cookie_header(dead + "/"); }),
            "无法连接到浏览器 CDP（" + dead +
                "）。请确认：\n1. 已点击「启动浏览器」按钮\n2. 浏览器窗口正在运行\n"
                "3. CDP 端口与「调试端口」设置一致（默认 9222）");
  EXPECT_EQ(failure_text([] { xhs_open_tab(" \t "); }),
            "浏览器 CDP 地址为空。请先点击「启动浏览器」按钮，等浏览器打开后在浏览器窗口扫码登录小红书，"
            "然后再开始采集。");
  // Opening the tab never shows what the tab list said: the new tab's failure is told.
  EXPECT_EQ(failure_text([&] { xhs_open_tab(dead); }).rfind("无法创建 CDP 标签页：", 0), 0u);

  FakeDevtools devtools;
  const std::string endpoint = devtools.http.base_url();
  auto header = [&] { return failure_text([&] { xhs_cookie_header(endpoint); }); };
  devtools.answer("", "[oops");
  EXPECT_EQ(header(), "CDP 标签列表响应不是 JSON：" + parser_text("[oops"));
  for (const std::string& tabs :
       {std::string("[]"), std::string(R"({"type":"page"})"),
        "[" + devtools.page("ws://127.0.0.1:1/x", "https://example.com/") + "]",
        std::string(R"([{"type":"other","url":"https://www.xiaohongshu.com/","webSocketDebuggerUrl":"ws://127.0.0.1:1/x"}])")}) {
    devtools.answer("", tabs);
    EXPECT_EQ(header(), "浏览器里还没有打开小红书页面，请先在浏览器窗口访问小红书并完成登录。") << tabs;
  }
  devtools.answer("", "[" +
                          devtools.page("ws://127.0.0.1:" + std::to_string(dead_port()) + "/x",
                                        "https://www.xiaohongshu.com/explore") +
                          "]");
  EXPECT_EQ(header().rfind("无法连接小红书标签页 CDP websocket：", 0), 0u) << header();
  // An endpoint that lists its tabs without ids: the tab is still found and connected to.
  devtools.answer("", R"([{"type":"page","url":"https://www.xiaohongshu.com/explore","webSocketDebuggerUrl":"ws://127.0.0.1:)" +
                          std::to_string(dead_port()) + R"(/x"}])");
  EXPECT_EQ(header().rfind("无法连接小红书标签页 CDP websocket：", 0), 0u) << header();
}

// The Xiaohongshu login check tells no cookie (an empty list, or none listed) apart from cookies
// that are there but lack "a1", those without a text name or value included.
TEST(CrawlerBrowserTexts, XiaohongshuCookiesPresentButUnusableLackA1) {
  FakeDevtools devtools;
  const std::string endpoint = devtools.http.base_url();
  const std::string no_cookie =
      "浏览器里没有小红书 Cookie，请先在浏览器窗口扫码登录小红书，再开始采集。";
  const std::string no_a1 =
      "浏览器 Cookie 里缺少 a1 字段，签名会失败。请确认已在浏览器里完成小红书扫码登录。";
  struct Case {
    const char* cookies;  // the result of Network.getCookies
    std::string answer;   // the header, or the failure's text
  } cases[] = {
      {R"({"cookies":[]})", no_cookie},
      {R"({})", no_cookie},
      {R"({"cookies":5})", no_cookie},
      {R"({"cookies":[{"name":5,"value":"x"},{"name":"a1"},{"value":"1"},7]})", no_a1},
      {R"({"cookies":[{"name":"b","value":"1"}]})", no_a1},
      {R"({"cookies":[{"name":"xa1","value":"v"},{"name":5,"value":"x"},{"name":"c","value":"2"}]})",
       "xa1=v; c=2"},
  };
  for (const Case& c : cases) {
    // Answers every call, Network.getCookies with the case's result.
    testing::WsTestServer socket([&](testing::WsSession& s) {
      while (auto message = s.read()) {
        json::Json call = json::parse(*message);
        json::Json result = call["method"] == "Network.getCookies" ? json::parse(c.cookies)
                                                                    : json::Json::object();
        s.write_text(json::dump(json::Json{{"id", call["id"]}, {"result", result}}));
      }
    });
    devtools.answer("", "[" + devtools.page(socket.url("/devtools/page/T1"),
                                            "https://www.xiaohongshu.com/explore") + "]");
    std::string answer;
    try {
      answer = xhs_cookie_header(endpoint);
    } catch (const std::exception& e) {
      answer = e.what();
    }
    EXPECT_EQ(answer, c.answer) << c.cookies;
  }
}

// The launch waits for the browser's port without holding the event loop: the status
// command answers meanwhile. The fake endpoint answers "not ready" for the first probes.
TEST(CrawlerBrowserLaunch, StatusAnswersWhileTheLaunchWaits) {
  testing::TempDir dir;
  // The browser's kept folder (its TMPDIR, kept for the next launch) in the test's own.
  ScopedEnv tmpdir("TMPDIR", dir.path().string());
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  util::write_file(bin / "google-chrome", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(bin / "google-chrome", std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  testing::FakeService devtools;
  std::atomic<int> probes{0};
  devtools.on().Get("/json/version", [&](const httplib::Request&, httplib::Response& res) {
    if (++probes <= 6) {
      res.status = 404;
      return;
    }
    res.set_content(R"({"Browser":"Chrome/128"})", "application/json");
  });
  devtools.start();
  CrawlerApp app;
  const std::string profile = (dir.path() / "profile").string();
  auto launch = std::async(std::launch::async, [&] {
    return app.invoke("content_crawler_launch_browser",
                      json::Json{{"req", json::Json{{"sourceId", "douyin"},
                                                    {"debugPort", devtools.port()},
                                                    {"userDataDir", profile}}}});
  });
  while (probes.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto asked = std::chrono::steady_clock::now();
  auto status = app.invoke("content_crawler_get_status");
  auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(status.ok);
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(launch.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the launch was still waiting";
  auto launched = launch.get();
  ASSERT_TRUE(launched.ok) << launched.error;
  EXPECT_EQ(launched.value["endpoint"], "http://127.0.0.1:" + std::to_string(devtools.port()));
  EXPECT_EQ(launched.value["browserPath"], (bin / "google-chrome").string());
  EXPECT_EQ(launched.value["startUrl"], "https://www.douyin.com");
  EXPECT_EQ(launched.value["userDataDir"], profile);
  EXPECT_TRUE(std::filesystem::is_directory(profile));
  EXPECT_EQ(std::filesystem::status(profile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_GE(probes.load(), 7);
  // A profile path that is a file: the folder text.
  util::write_file(dir.path() / "taken", "x");
  auto refused = app.invoke("content_crawler_launch_browser",
                            json::Json{{"req", json::Json{{"sourceId", "douyin"},
                                                          {"debugPort", devtools.port()},
                                                          {"userDataDir", (dir.path() / "taken").string()}}}});
  EXPECT_EQ(refused.error.rfind("无法创建浏览器用户目录：", 0), 0u) << refused.error;
}

// ---- another local user ---------------------------------------------------------------

// The profile folder in the shared temporary folder, made first by another user (open to all)
// or put there as a link of theirs to a folder of the user's: the browser gets a folder of the
// user's own beside it, and nothing of the user's lands in the other's folder.
TEST(CrawlerProfile, AFolderAnotherUserMadeFirstIsNeverTheProfile) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user is played by root";
  testing::TempDir dir;
  const std::filesystem::path tmp = dir.path() / "tmp", users = dir.path() / "documents";
  std::filesystem::create_directories(tmp);
  std::filesystem::create_directories(users);
  ::chmod(tmp.c_str(), 01777);
  ScopedEnv tmpdir("TMPDIR", tmp.string());
  const std::filesystem::path own =
      tmp / ("ferrowind-crawler-browser-" + std::to_string(::geteuid())) / "xiaohongshu";
  for (int planted = 0; planted < 2; ++planted) {
    if (planted == 0) testing::plant_foreign_folder(tmp / "ferrowind-crawler-browser");
    else testing::plant_foreign_link(tmp / "ferrowind-crawler-browser", users);
    EXPECT_EQ(crawler_profile_dir("xiaohongshu"), own.string());
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    if (planted == 0) {
      EXPECT_TRUE(std::filesystem::is_empty(tmp / "ferrowind-crawler-browser"));
    }
    EXPECT_TRUE(std::filesystem::is_empty(users));
    std::filesystem::remove_all(tmp / "ferrowind-crawler-browser");
  }
}

// A DevTools server of another user on the crawler's port (9222 when it is free here, and one
// the request names): it is asked its version and nothing more, and the launch fails naming
// the port; the status reads no tab of it.
TEST(CrawlerLaunch, AnotherUsersDevToolsServerIsAskedOnlyItsVersion) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user is played by root";
  testing::TempDir dir;
  ScopedEnv tmpdir("TMPDIR", dir.path().string());
  CrawlerApp app;
  for (int port : {9222, testing::free_loopback_port()}) {
    testing::ForeignListener foreign(static_cast<std::uint16_t>(port));
    if (!foreign.listening()) continue;  // 9222 is busy on this machine
    SCOPED_TRACE(port);
    auto launched = app.invoke("content_crawler_launch_browser",
                               json::Json{{"req", json::Json{{"sourceId", "xiaohongshu"}, {"debugPort", port}}}});
    EXPECT_FALSE(launched.ok);
    EXPECT_NE(launched.error.find("端口 " + std::to_string(port) + " 上的浏览器调试服务属于另一个用户"),
              std::string::npos) << launched.error;
    auto status = app.invoke("content_crawler_browser_status",
                             json::Json{{"req", json::Json{{"sourceId", "xiaohongshu"}, {"debugPort", port}}}});
    ASSERT_TRUE(status.ok) << status.error;
    EXPECT_EQ(status.value["loggedIn"], false);
    const std::vector<std::string> asked = foreign.requests();
    EXPECT_FALSE(asked.empty());
    for (const std::string& line : asked) EXPECT_EQ(line, "GET /json/version HTTP/1.1");
  }
}

}  // namespace
}  // namespace halcyra::crawler
