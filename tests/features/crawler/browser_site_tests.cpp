// Jobs on the sites the crawler reads through a browser (Douyin, Kuaishou, Xiaohongshu): a
// headless Chromium of the test's own against fake sites.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "features/browser_cdp/endpoint.hpp"
#include "features/crawler/browser.hpp"
#include "features/crawler/site_http.hpp"
#include "features/crawler/text.hpp"
#include "features/crawler/xhs.hpp"
#include "json/json.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/features/crawler/crawler_fixture.hpp"
#include "tests/support/child_temporary.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::crawler {
namespace {

using test::CrawlerApp;
using test::error_of;
using test::Seen;
using test::wait_for_history;
using test::weibo_request;
using testing::ScopedEnv;

// A headless Chromium of the test's own on a free loopback port (killed when the object goes),
// its proxy pointing nowhere, and a stand-in on PATH for the crawler's window call.
struct HeadlessChromium {
  explicit HeadlessChromium(testing::TempDir& dir)
      : bin(dir.path() / "bin"),
        path_env("PATH", prepared_path(dir)),
        tmp_env("TMPDIR", prepared_temporary(dir)) {
    {
      testing::FakeService spare;
      spare.start();
      port = spare.port();
    }
    platform::ChildOptions options;
    options.argv = browser_cdp::browser_launch_argv(browser_cdp::find_browser_in({"chromium"}, {}).value(),
                                                    dir.path() / "profile", true,
                                                    static_cast<std::uint16_t>(port), ::geteuid() == 0);
    options.argv.insert(options.argv.end() - 1, "--proxy-server=127.0.0.1:9");
    options.discard_output = true;
    testing::give_child_temporary(options, dir.path() / "tmp");
    process.emplace(platform::ChildProcess::spawn(options));
    browser_cdp::DevtoolsHttp http;
    for (int i = 0; i < 100 && !ready; ++i) {
      ready = cdp_browser_version(http, crawler_cdp_endpoint(static_cast<std::uint16_t>(port)));
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  static std::string prepared_path(testing::TempDir& dir) {
    const auto stub = dir.path() / "bin";
    std::filesystem::create_directories(stub);
    util::write_file(stub / "google-chrome", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(stub / "google-chrome", std::filesystem::perms::owner_all);
    return stub.string() + ":" + std::getenv("PATH");
  }
  // The test's temporary folder, for the browser and for what the crawl keeps there for the
  // next run (its login browser's profile folders), all inside the test's own.
  static std::string prepared_temporary(testing::TempDir& dir) {
    std::filesystem::create_directories(dir.path() / "tmp");
    return (dir.path() / "tmp").string();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::filesystem::path bin;
  ScopedEnv path_env;
  ScopedEnv tmp_env;
  int port = 0;
  bool ready = false;
  std::optional<platform::ChildProcess> process;
};

// A Douyin detail through a headless Chromium against a fake site: the page's own detail and
// comment API answers are captured and written to CSV. The proxy points nowhere; loopback
// goes direct.
TEST(CrawlerDouyin, DetailJobCapturesTheSitesApiAnswers) {
  testing::TempDir dir;
  const std::string id = "7300000000000000001";
  testing::FakeService site;
  site.on().Get("/video/" + id, [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><head><title>视频页</title></head><body><script>"
                    "fetch('/aweme/v1/web/aweme/detail/?aweme_id=" + id + "');"
                    "fetch('/aweme/v1/web/comment/list/?aweme_id=" + id + "');"
                    "</script></body></html>", "text/html");
  });
  site.on().Get("/aweme/v1/web/aweme/detail/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"aweme_detail":{"aweme_id":")" + id +
                        R"(","desc":"一段视频","author":{"nickname":"作者"},"create_time":1700000000}})",
                    "application/json");
  });
  site.on().Get("/aweme/v1/web/comment/list/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"comments":[{"cid":"c1","text":"好看","user":{"nickname":"观众"}},{"cid":"c2","text":"  "}]})",
                    "application/json");
  });
  const std::string origin = site.start();
  HeadlessChromium chromium(dir);
  ASSERT_TRUE(chromium.ready) << "headless chromium did not answer";
  const int port = chromium.port;
  ScopedEnv douyin("HALCYRA_CRAWLER_DOUYIN_URL", origin);
  CrawlerApp app;
  json::Json request = weibo_request(dir.path().string());
  request["sourceId"] = "douyin";
  request["accessMode"] = "browser-session";
  request["itemIds"] = json::Json::array({id});
  request["browserEndpoint"] = "http://elsewhere.example:" + std::to_string(port) + "/";
  request["browserWaitMs"] = 1000;
  auto started = app.invoke("content_crawler_start", json::Json{{"req", request}});
  ASSERT_TRUE(started.ok) << started.error;
  json::Json history = wait_for_history(app);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["status"], "completed") << history[0]["message"];
  const std::string out = (dir.path() / ("douyin_" + crawler_utc_date())).string();
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(out)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  std::string contents = util::read_file(files[1]);
  EXPECT_NE(contents.find("作者,"), std::string::npos) << contents;
  EXPECT_NE(contents.find("douyin-detail-api"), std::string::npos);
  EXPECT_NE(contents.find(",douyin,一段视频,一段视频," + origin + "/video/" + id + "\n"), std::string::npos);
  std::string comments = util::read_file(files[0]);
  EXPECT_EQ(std::count(comments.begin(), comments.end(), '\n'), 2) << comments;
  EXPECT_NE(comments.find("观众,"), std::string::npos);
  auto logs = app.invoke("content_crawler_get_logs");
  EXPECT_EQ(logs.value[1]["message"], "已写入 1 条浏览器采集内容");
}

// A Kuaishou detail whose page captured no API answer: the site's GraphQL is asked with the
// browser's cookies and the page as referer.
TEST(CrawlerKuaishou, DetailFallsBackToGraphqlWithTheBrowsersCookies) {
  testing::TempDir dir;
  testing::FakeService site;
  Seen seen;
  site.on().Get("/short-video/3x9", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "did=web_abc; Path=/");
    res.set_content("<html><head><title>快手</title></head><body>video</body></html>", "text/html");
  });
  site.on().Post("/graphql", [&](const httplib::Request& req, httplib::Response& res) {
    seen.add(req.get_header_value("cookie") + " | " + req.get_header_value("referer") + " | " +
             json::parse(req.body)["variables"].dump());
    res.set_content(R"({"data":{"visionVideoDetail":{"author":{"name":"快手作者"},
      "photo":{"id":"3x9","caption":"快手视频","timestamp":1700}}}})", "application/json");
  });
  const std::string origin = site.start();
  HeadlessChromium chromium(dir);
  ASSERT_TRUE(chromium.ready);
  ScopedEnv web("HALCYRA_CRAWLER_KUAISHOU_URL", origin);
  CrawlerApp app;
  json::Json request = weibo_request(dir.path().string());
  request["sourceId"] = "kuaishou";
  request["accessMode"] = "cookie";
  request["itemIds"] = json::Json::array({"3x9"});
  request["browserEndpoint"] = chromium.endpoint();
  request["browserWaitMs"] = 1000;
  request["includeComments"] = false;
  request["saveTarget"] = "jsonl";
  ASSERT_TRUE(app.invoke("content_crawler_start", json::Json{{"req", request}}).ok);
  json::Json history = wait_for_history(app);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["status"], "completed") << history[0]["message"];
  auto lines = seen.copy();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "did=web_abc | " + origin + "/short-video/3x9 | " + R"({"photoId":"3x9","page":"search"})");
  const std::string out = (dir.path() / ("kuaishou_" + crawler_utc_date())).string();
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(out)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  json::Json content = json::parse(util::read_file(files[0]));
  EXPECT_EQ(content["title"], "快手视频");
  EXPECT_EQ(content["author"], "快手作者");
  EXPECT_EQ(content["raw"]["origin"], "kuaishou-detail-api");
}

// Signs with fixed values and keeps what it was asked.
struct FakeSigner : XhsSigner {
  std::string cookies_seen;
  json::Json parse_cookies(const std::string& cookie_text) override {
    cookies_seen = cookie_text;
    return cookie_text;
  }
  std::map<std::string, std::string> sign(const std::string& path, const json::Json&, std::string_view platform,
                                          const json::Json& body) override {
    return {{"x-s", "XS:" + path + ":" + std::string(platform)}, {"x-t", "1700000000000"},
            {"x-s-common", "common"}, {"x-b3-traceid", std::to_string(json::dump(body).size())}};
  }
  std::string render_body(const json::Json& body) override { return json::dump(body); }
  std::string new_search_id() override { return "search-1"; }
};

// A note detail through the signed API: the login wait sees the browser's session cookie,
// the feed request carries the signature headers and the body in its order.
TEST(CrawlerXiaohongshu, NoteDetailThroughTheSignedApi) {
  testing::TempDir dir;
  testing::FakeService site;
  Seen seen;
  const std::string session(24, 's');
  site.on().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "a1=abc; Path=/");
    res.headers.emplace("Set-Cookie", "web_session=" + session + "; Path=/");
    res.set_content("<html><title>小红书</title></html>", "text/html");
  });
  site.on().Post("/api/sns/web/v1/feed", [&](const httplib::Request& req, httplib::Response& res) {
    seen.add(req.get_header_value("x-s") + " | " + req.get_header_value("Content-Type") + " | " + req.body);
    res.set_content(R"({"code":0,"data":{"items":[{"note_card":{"title":"春天","desc":"花开了",
      "user":{"nickname":"小红"},"time":1700000000000,"interact_info":{"liked_count":12}}}]}})",
                    "application/json");
  });
  const std::string origin = site.start();
  HeadlessChromium chromium(dir);
  ASSERT_TRUE(chromium.ready);
  ScopedEnv web("HALCYRA_CRAWLER_XIAOHONGSHU_URL", origin);
  ScopedEnv api("HALCYRA_CRAWLER_XIAOHONGSHU_API_URL", origin);
  CrawlerApp app;
  auto signer = std::make_shared<FakeSigner>();
  XhsSignerSlot::of(app.app()).install(signer);
  json::Json request = weibo_request(dir.path().string());
  request["sourceId"] = "xiaohongshu";
  request["accessMode"] = "browser-session";
  request["saveTarget"] = "jsonl";
  request["itemIds"] = json::Json::array({origin + "/explore/abc123?xsec_token=T%2B1&xsec_source=pc_feed"});
  request["browserEndpoint"] = chromium.endpoint();
  auto started = app.invoke("content_crawler_start", json::Json{{"req", request}});
  ASSERT_TRUE(started.ok) << started.error;
  json::Json history = wait_for_history(app);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["status"], "completed") << history[0]["message"];
  auto lines = seen.copy();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "XS:/api/sns/web/v1/feed:xhs-pc-web | application/json;charset=UTF-8 | "
                      R"({"source_note_id":"abc123","image_formats":["jpg","webp","avif"],)"
                      R"("extra":{"need_body_topic":1},"xsec_source":"pc_feed","xsec_token":"T+1"})");
  EXPECT_NE(signer->cookies_seen.find("a1=abc"), std::string::npos);
  const std::string out = (dir.path() / ("xiaohongshu_" + crawler_utc_date())).string();
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(out)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  json::Json note = json::parse(util::read_file(files[0]));
  EXPECT_EQ(note["itemId"], "abc123");
  EXPECT_EQ(note["title"], "春天");
  EXPECT_EQ(note["author"], "小红");
  EXPECT_EQ(note["publishedAt"], "1700000000000");
  EXPECT_EQ(note["url"], origin + "/explore/abc123?xsec_token=T%2B1&xsec_source=pc_feed");
  EXPECT_EQ(json::dump(note["raw"]).substr(0, 150),
            json::dump(json::parse(R"({"origin":"xhs-detail-api","keyword":")" +
                                   request["itemIds"][0].get<std::string>() +
                                   R"(","xsecToken":"T+1","xsecSource":"pc_feed","likedCount":"12","collectedCount":null})"))
                .substr(0, 150));
  auto logs = app.invoke("content_crawler_get_logs", json::Json{{"limit", 500}});
  bool login_seen = false;
  for (const auto& line : logs.value) login_seen = login_seen || line["message"] == "小红书登录成功，开始采集……";
  EXPECT_TRUE(login_seen);

  // Without a signer installed, signing fails with its text.
  CrawlerApp bare;
  SiteHttp http(2000);
  EXPECT_EQ(error_of([&] {
              xhs_signed_post(*XhsSignerSlot::of(bare.app()).get(), http, "/api/sns/web/v1/feed", "a1=x",
                              xhs_feed_body("n", "", ""));
            }),
            kSignerMissingText);
}

}  // namespace
}  // namespace halcyra::crawler
