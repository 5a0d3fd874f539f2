// The sites the crawler reads through their HTTP APIs (Weibo, Bilibili, Kuaishou's GraphQL),
// against fake origins: whole jobs, and the clients' checks and texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "features/crawler/kuaishou.hpp"
#include "features/crawler/page_capture.hpp"
#include "features/crawler/site_http.hpp"
#include "features/crawler/sites.hpp"
#include "features/crawler/text.hpp"
#include "json/json.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/features/crawler/crawler_fixture.hpp"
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

// ---- Weibo against a fake origin -----------------------------------------------------

TEST(CrawlerWeibo, DetailJobWritesCsvWithItsComments) {
  testing::FakeService site;
  Seen seen;
  site.on().Get("/statuses/show", [&](const httplib::Request& req, httplib::Response& res) {
    seen.add(req.path + "?id=" + req.get_param_value("id") + " | " + req.get_header_value("Accept") +
             " | " + req.get_header_value("Referer") + " | " + req.get_header_value("Cookie"));
    res.set_content(R"({"ok":1,"data":{"id":4990000000000001,"text":"<p>今天<br>天气好</p>",
      "created_at":"Tue Mar 05 07:08:09 +0800 2024","user":{"screen_name":"小明","id":7}}})",
                    "application/json");
  });
  site.on().Get("/comments/hotflow", [&](const httplib::Request& req, httplib::Response& res) {
    seen.add("hotflow max_id=" + req.get_param_value("max_id"));
    // The site repeats its cursor: the pager must stop on the second sight of it.
    res.set_content(R"({"ok":1,"data":{"data":[{"id":11,"text":"第一","user":{"screen_name":"甲"}},
      {"id":12,"text":"<img src=x>"}],"max_id":555,"max_id_type":0}})",
                    "application/json");
  });
  const std::string origin = site.start();
  ScopedEnv api("HALCYRA_CRAWLER_WEIBO_API_URL", origin);
  testing::TempDir dir;
  CrawlerApp app;
  json::Json request = weibo_request(dir.path().string());
  request["itemIds"] = json::Json::array({origin + "/detail/4990000000000001?from=share"});
  request["cookieHint"] = " SUB=abc ";
  auto started = app.invoke("content_crawler_start", json::Json{{"req", request}});
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_EQ(started.value["phase"], "preparing");
  EXPECT_EQ(started.value["message"], "采集任务已创建");
  auto second = app.invoke("content_crawler_start", json::Json{{"req", request}});
  EXPECT_EQ(second.error, "已有采集任务正在运行");

  json::Json history = wait_for_history(app);
  ASSERT_EQ(history.size(), 1u) << app.invoke("content_crawler_get_logs").dump();
  const std::string out = (dir.path() / ("weibo_" + crawler_utc_date())).string();
  EXPECT_EQ(history[0]["status"], "completed") << history[0]["message"];
  EXPECT_EQ(history[0]["message"], "采集任务已完成，写入 1 条内容，结果已保存到 " + out);
  EXPECT_EQ(history[0]["jobId"], started.value["jobId"]);

  auto lines = seen.copy();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "/statuses/show?id=4990000000000001 | application/json, text/plain, */* | " +
                          origin + "/ | SUB=abc");
  EXPECT_EQ(lines[1], "hotflow max_id=");
  EXPECT_EQ(lines[2], "hotflow max_id=555");

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(out)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename().string().rfind("comments_", 0), 0u);
  std::string contents = util::read_file(files[1]);
  EXPECT_EQ(contents.substr(0, contents.find('\n')),
            "author,collectedAt,itemId,publishedAt,raw,sourceId,summary,title,url");
  EXPECT_NE(contents.find(",4990000000000001,Tue Mar 05 07:08:09 +0800 2024,\"{\"\"origin\"\":\"\"weibo-detail-api\"\""),
            std::string::npos);
  EXPECT_NE(contents.find(",weibo,今天 天气好,今天 天气好," + origin + "/detail/4990000000000001\n"),
            std::string::npos);
  EXPECT_EQ(contents.rfind("小明,", contents.find('\n') + 1), contents.find('\n') + 1);
  std::string comments = util::read_file(files[0]);
  EXPECT_EQ(std::count(comments.begin(), comments.end(), '\n'), 3) << "header and two comments";

  // The log, oldest first.
  auto logs = app.invoke("content_crawler_get_logs", json::Json{{"limit", 500}});
  std::vector<std::string> messages;
  for (auto it = logs.value.rbegin(); it != logs.value.rend(); ++it) messages.push_back((*it)["message"]);
  const std::vector<std::string> expected = {
      "采集任务已创建，数据将保存到 " + out, "正在准备采集计划", "正在校验访问方式",
      "正在请求目标页面", "正在采集详情：" + request["itemIds"][0].get<std::string>(),
      "已写入 1 条内容", "采集任务已完成，写入 1 条内容，结果已保存到 " + out};
  EXPECT_EQ(messages, expected);
  EXPECT_EQ(logs.value[0]["level"], "success");
  EXPECT_EQ(app.invoke("content_crawler_get_status").value["phase"], "idle");
}

// A stop while a search request is in flight: the answer's contents are dropped, the keyword
// loop ends without its end line and the job is recorded as stopped.
TEST(CrawlerWeibo, StopDuringTheKeywordLoop) {
  testing::FakeService site;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> searches{0};
  std::atomic<int> second_keyword{0};
  site.on().Get("/api/container/getIndex", [&](const httplib::Request& req, httplib::Response& res) {
    ++searches;
    if (req.get_param_value("containerid").find("二") != std::string::npos) ++second_keyword;
    released.wait_for(std::chrono::seconds(20));
    res.set_content(R"({"ok":1,"data":{"cards":[{"card_type":9,"mblog":{"id":1,"text":"x"}}]}})",
                    "application/json");
  });
  const std::string origin = site.start();
  ScopedEnv api("HALCYRA_CRAWLER_WEIBO_API_URL", origin);
  testing::TempDir dir;
  CrawlerApp app;
  json::Json request = weibo_request(dir.path().string());
  request["harvestMode"] = "search";
  request["keywords"] = json::Json::array({"一", "二"});
  ASSERT_TRUE(app.invoke("content_crawler_start", json::Json{{"req", request}}).ok);
  for (int i = 0; i < 200 && searches.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(searches.load(), 1);
  auto stopping = app.invoke("content_crawler_stop");
  EXPECT_EQ(stopping.value["phase"], "stopping");
  EXPECT_EQ(stopping.value["message"], "正在停止采集任务");
  EXPECT_EQ(app.invoke("content_crawler_start", json::Json{{"req", request}}).error, "已有采集任务正在运行");
  release.set_value();
  json::Json history = wait_for_history(app);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["status"], "stopped");
  EXPECT_EQ(history[0]["message"], "采集任务已停止");
  // The search started runs to its end (one post a page until the limit); the next keyword is
  // not taken up.
  EXPECT_EQ(searches.load(), 5);
  EXPECT_EQ(second_keyword.load(), 0);
  auto logs = app.invoke("content_crawler_get_logs");
  bool warned = false, end_line = false;
  for (const auto& line : logs.value) {
    warned = warned || (line["level"] == "warning" && line["message"] == "正在停止采集任务");
    end_line = end_line || line["message"].get<std::string>().rfind("已写入", 0) == 0;
  }
  EXPECT_TRUE(warned);
  EXPECT_FALSE(end_line);
  EXPECT_EQ(logs.value[0]["level"], "success");
  const std::string out = (dir.path() / ("weibo_" + crawler_utc_date())).string();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out), {}), 0) << "nothing was saved";
}

TEST(CrawlerWeibo, ClientChecksAndPagerBounds) {
  testing::FakeService site;
  std::atomic<int> pages{0};
  site.on().Get("/zero", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":0})", "application/json");
  });
  site.on().Get("/html", [](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content("<html>" + std::string(300, 'x') + "</html>", "text/html");
  });
  site.on().Get("/comments/hotflow", [&](const httplib::Request&, httplib::Response& res) {
    // Text-less comments with an ever new cursor: only the page cap ends it.
    int n = ++pages;
    res.set_content(R"({"data":{"data":[{"id":1,"text":"<img>"}],"max_id":)" + std::to_string(n) + "}}",
                    "application/json");
  });
  const std::string origin = site.start();
  ScopedEnv api("HALCYRA_CRAWLER_WEIBO_API_URL", origin);
  SiteHttp http(5000);
  EXPECT_EQ(error_of([&] { weibo_get_json(std::nullopt, origin + "/zero", http); }),
            "微博接口返回错误：{\"ok\":0}");
  EXPECT_EQ(error_of([&] { weibo_get_json(std::nullopt, origin + "/html", http); }),
            "微博接口请求失败 " + origin + "/html，状态码 403 Forbidden，响应：<html>" +
                std::string(194, 'x'));
  EXPECT_TRUE(weibo_fetch_comments(std::nullopt, "1", 0, http, {}, 0).empty());
  EXPECT_EQ(pages.load(), 0) << "a limit of 0 sends nothing";
  EXPECT_TRUE(weibo_fetch_comments(std::nullopt, "1", 0, http, {}, 10).empty());
  EXPECT_EQ(pages.load(), static_cast<int>(kWeiboMaxCommentPages));
}

TEST(CrawlerBilibili, IdsAndSearchEntries) {
  const std::vector<std::pair<const char*, const char*>> ids = {
      {"BV1xx411c7mD//", "BV1xx411c7mD"},
      {"https://www.bilibili.com/video/BV1xx411c7mD/?p=2", "BV1xx411c7mD"},
      {"av170001", "av170001"},
      {"AV170001", ""},
      {"https://www.bilibili.com/read/cv1", ""}};
  for (const auto& [in, out] : ids) EXPECT_EQ(bilibili_video_id(in).value_or(""), out) << in;
  auto entry = bilibili_parse_search("猫", json::parse(R"({"bvid":"BV1a","aid":"42",
      "title":"<em class=\"keyword\">猫</em>咪","author":"u","description":"<b></b>"})"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->title, "猫 咪");
  EXPECT_EQ(entry->summary, "");
  EXPECT_EQ(json::dump(entry->raw["aid"]), "42");
  EXPECT_EQ(bilibili_item_aid(*entry), std::optional<std::uint64_t>(42));
  auto tags_only = bilibili_parse_search("猫", json::parse(R"({"bvid":"BV1a","title":"<em></em>"})"));
  EXPECT_EQ(tags_only->title, "猫 相关视频 BV1a");
  EXPECT_TRUE(json::dump(tags_only->raw).find("\"aid\":null") != std::string::npos);
}

// A Bilibili search job against a fake API origin: page sizes follow the remaining count, the
// replies of each video are paged by their cursor, and the JSON target holds every record.
TEST(CrawlerBilibili, SearchJobPagesResultsAndReplies) {
  testing::FakeService api;
  Seen seen;
  api.on().Get("/x/web-interface/search/type", [&](const httplib::Request& req, httplib::Response& res) {
    seen.add("search page=" + req.get_param_value("page") + " size=" + req.get_param_value("page_size") +
             " keyword=" + req.get_param_value("keyword") + " referer=" + req.get_header_value("Referer"));
    int page = std::stoi(req.get_param_value("page"));
    int size = std::stoi(req.get_param_value("page_size"));
    json::Json result = json::Json::array();
    for (int i = 0; i < size; ++i) {
      int n = page * 100 + i;
      result.push_back({{"bvid", "BV" + std::to_string(n)}, {"aid", n}, {"title", "<em>猫</em>" + std::to_string(n)}});
    }
    res.set_content(json::dump(json::Json{{"code", 0}, {"data", {{"result", result}}}}), "application/json");
  });
  api.on().Get("/x/v2/reply/main", [&](const httplib::Request& req, httplib::Response& res) {
    seen.add("replies oid=" + req.get_param_value("oid") + " ps=" + req.get_param_value("ps") +
             " next=" + req.get_param_value("next"));
    std::string next = req.get_param_value("next");
    json::Json replies = json::Json::array({{{"rpid", 7}, {"content", {{"message", "好"}}}, {"member", {{"uname", "u"}}}}});
    // The second page ends the paging with a zero cursor.
    res.set_content(json::dump(json::Json{{"code", 0}, {"data", {{"replies", replies}, {"cursor", {{"next", next == "0" ? 2 : 0}}}}}}),
                    "application/json");
  });
  const std::string origin = api.start();
  ScopedEnv api_env("HALCYRA_CRAWLER_BILIBILI_API_URL", origin);
  ScopedEnv web_env("HALCYRA_CRAWLER_BILIBILI_URL", "https://bili.example");
  testing::TempDir dir;
  CrawlerApp app;
  json::Json request = weibo_request(dir.path().string());
  request["sourceId"] = "bilibili";
  request["harvestMode"] = "search";
  request["keywords"] = json::Json::array({"猫 咪"});
  request["maxItems"] = 2;
  request["startPage"] = 0;
  request["saveTarget"] = "json";
  auto started = app.invoke("content_crawler_start", json::Json{{"req", request}});
  ASSERT_TRUE(started.ok) << started.error;
  json::Json history = wait_for_history(app);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["status"], "completed") << history[0]["message"];
  const std::vector<std::string> expected = {
      "search page=1 size=2 keyword=猫 咪 referer=https://bili.example/",
      "replies oid=100 ps=10 next=0", "replies oid=100 ps=9 next=2",
      "replies oid=101 ps=10 next=0", "replies oid=101 ps=9 next=2"};
  EXPECT_EQ(seen.copy(), expected);
  const std::string out = (dir.path() / ("bilibili_" + crawler_utc_date())).string();
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(out)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  json::Json contents = json::parse(util::read_file(files[1]));
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(contents[0]["title"], "猫 100");
  EXPECT_EQ(contents[0]["url"], "https://bili.example/video/BV100");
  EXPECT_EQ(json::parse(util::read_file(files[0])).size(), 4u);
}

// ---- Kuaishou's GraphQL ------------------------------------------------------------

TEST(CrawlerKuaishou, GraphqlAnswersAndCapturedRecords) {
  testing::FakeService site;
  Seen seen;
  site.on().Post("/graphql", [&](const httplib::Request& req, httplib::Response& res) {
    seen.add(req.get_header_value("origin") + " | " + req.get_header_value("referer") + " | " +
             req.get_header_value("cookie"));
    const std::string kind = req.get_header_value("referer");
    if (kind.ends_with("/ok")) res.set_content(R"({"data":{"x":1}})", "application/json");
    if (kind.ends_with("/null-errors")) res.set_content(R"({"data":{},"errors":null})", "application/json");
    if (kind.ends_with("/array")) res.set_content(R"([1,2])", "application/json");
    if (kind.ends_with("/403")) {
      res.status = 403;
      res.set_content(R"({"result":2})", "application/json");
    }
    if (kind.ends_with("/html")) {
      res.status = 403;
      res.set_content("<html>", "text/html");
    }
  });
  const std::string origin = site.start();
  ScopedEnv web("HALCYRA_CRAWLER_KUAISHOU_URL", origin);
  SiteHttp http(5000);
  auto call = [&](const std::string& kind, const std::string& cookie = "did=1") {
    return kuaishou_graphql(http, json::Json{{"query", "q"}}, origin + "/" + kind, cookie);
  };
  EXPECT_EQ(json::dump(call("ok")), R"({"data":{"x":1}})");
  EXPECT_EQ(json::dump(call("array")), "[1,2]");
  EXPECT_EQ(error_of([&] { call("null-errors"); }),
            R"(快手 GraphQL 返回异常：HTTP 200 OK {"data":{},"errors":null})");
  EXPECT_EQ(error_of([&] { call("403"); }), R"(快手 GraphQL 返回异常：HTTP 403 Forbidden {"result":2})");
  EXPECT_EQ(error_of([&] { call("html"); }).rfind("快手 GraphQL 响应不是 JSON：", 0), 0u);
  const std::size_t sent = seen.copy().size();
  EXPECT_EQ(error_of([&] { call("ok", "a=1\r\nb=2"); }).rfind("快手 GraphQL 请求失败：", 0), 0u);
  EXPECT_EQ(seen.copy().size(), sent) << "nothing is sent with a broken cookie";
  EXPECT_EQ(seen.copy()[0], origin + " | " + origin + "/ok | did=1");

  std::vector<CapturedApiResponse> captured = {
      {origin + "/graphql", json::parse(R"({"data":{"visionVideoDetail":{"author":{"name":"快"},
        "photo":{"id":"3x1","caption":"标题","timestamp":1700}}}})")},
      {origin + "/rest/v/photo/comment/list?x=1", json::parse(R"({"data":{"rootCommentsV2":[
        {"commentId":"k1","content":"一","authorName":"甲"},{"commentId":"k2","text":"二"},{"content":"无 id"}],
        "subCommentsV2":[{"comment_id":"k3","content":"三"}]}})")}};
  auto content = kuaishou_content_from_captures(captured, "3x1");
  ASSERT_TRUE(content);
  EXPECT_EQ(content->title, "标题");
  EXPECT_EQ(content->author, "快");
  EXPECT_EQ(content->url, origin + "/short-video/3x1");
  EXPECT_EQ(json::dump(content->raw).substr(0, 58), R"({"origin":"kuaishou-detail-api","keyword":"3x1","author":{)");
  auto comments = kuaishou_comments_from_captures("3x1", captured, 10);
  ASSERT_EQ(comments.size(), 3u);
  EXPECT_EQ(comments[0].author, "甲");
  EXPECT_EQ(comments[2].comment_id, "k3");
  EXPECT_EQ(kuaishou_comments_from_captures("3x1", captured, 2).size(), 2u);
  EXPECT_TRUE(kuaishou_comments_from_captures("3x1", captured, 0).empty());
}

}  // namespace
}  // namespace halcyra::crawler
