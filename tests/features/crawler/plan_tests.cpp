// The crawler's sources, the plan a request makes, and the texts of the requests it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "features/crawler/text.hpp"
#include "json/json.hpp"
#include "tests/features/crawler/crawler_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::crawler {
namespace {

using test::CrawlerApp;
using test::weibo_request;

TEST(CrawlerSources, ListsTheFiveSourcesInOrder) {
  CrawlerApp app;
  auto sources = app.invoke("content_crawler_list_sources");
  ASSERT_TRUE(sources.ok) << sources.error;
  ASSERT_EQ(sources.value.size(), 5u);
  const char* expected[][5] = {
      {"xiaohongshu", "lifestyle-community", R"(["browser-session","cookie"])", "true", "小红书"},
      {"douyin", "short-video", R"(["browser-session","cookie"])", "true", "抖音"},
      {"kuaishou", "short-video", R"(["browser-session","cookie"])", "true", "快手"},
      {"bilibili", "long-video", R"(["cookie","public-only"])", "false", "B站"},
      {"weibo", "open-forum", R"(["cookie","public-only"])", "false", "微博"},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    const json::Json& s = sources.value[i];
    EXPECT_EQ(s["id"], expected[i][0]);
    EXPECT_EQ(s["kind"], expected[i][1]);
    EXPECT_EQ(json::dump(s["supportedAccess"]), expected[i][2]);
    EXPECT_EQ(json::dump(s["requiresBrowser"]), expected[i][3]);
    EXPECT_EQ(s["label"], expected[i][4]);
    EXPECT_EQ(json::dump(s["supportedModes"]), R"(["search","detail"])");
  }
  EXPECT_EQ(sources.value[2]["startUrl"], "https://www.kuaishou.com?isHome=1");
  // Key order of the written record.
  EXPECT_EQ(json::dump(sources.value[4]),
            R"({"id":"weibo","label":"微博","kind":"open-forum","supportedAccess":["cookie","public-only"],)"
            R"("supportedModes":["search","detail"],"startUrl":"https://weibo.com","requiresBrowser":false})");
}

TEST(CrawlerPlan, ExampleCountsSeedsAndKeepsTheFolderAsNamed) {
  testing::TempDir dir;
  CrawlerApp app;
  // The folder as named: "data " is another folder than "data".
  const std::string folder = (dir.path() / "data ").string();
  json::Json request = weibo_request(folder);
  request["harvestMode"] = "search";
  request["keywords"] = json::Json::array({"天气", "  ", "\u3000", "新闻"});
  request["includeReplies"] = true;
  auto plan = app.invoke("content_crawler_build_plan", json::Json{{"req", request}});
  ASSERT_TRUE(plan.ok) << plan.error;
  const std::string ns = "weibo_" + crawler_utc_date();
  const std::string path = (dir.path() / "data " / ns).string();
  EXPECT_EQ(plan.value["seedCount"], 2);
  EXPECT_EQ(plan.value["outputNamespace"], ns);
  EXPECT_EQ(plan.value["outputDir"], folder);
  EXPECT_EQ(plan.value["outputPath"], path);
  EXPECT_EQ(plan.value["source"]["id"], "weibo");
  EXPECT_EQ(plan.value["mode"], "search");
  json::Json steps = json::Json::array({"建立采集任务边界", "加载数据源适配配置",
                                        "检查登录凭据或公开访问策略", "生成分页与限速计划",
                                        "采集内容元数据", "采集一级评论", "采集评论回复",
                                        "写入自定义目录：" + path});
  EXPECT_EQ(plan.value["estimatedSteps"], steps);
  EXPECT_FALSE(std::filesystem::exists(path)) << "the plan creates nothing";
}

TEST(CrawlerPlan, RefusalsCarryTheirTexts) {
  testing::TempDir dir;
  const std::string file = (dir.path() / "a-file").string();
  util::write_file(file, "x");
  struct Case {
    const char* key;
    json::Json value;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"sourceId", "Weibo", "不支持的数据源"},
      {"sourceId", " weibo", "不支持的数据源"},
      {"accessMode", "browser-session", "当前数据源不支持所选访问方式"},
      {"accessMode", "qr-code", "当前数据源不支持所选访问方式"},
      {"harvestMode", "creator", "当前数据源不支持所选任务类型"},
      {"maxItems", 0, "采集数量必须在 1 到 10000 之间"},
      {"maxItems", 10001, "采集数量必须在 1 到 10000 之间"},
      {"maxCommentsPerItem", 5001, "单条内容的评论上限不能超过 5000"},
      {"throttleMs", 799, "请求间隔不能低于 800ms"},
      {"itemIds", json::Json::array({" ", ""}), "请至少提供一个关键词、内容 ID 或创作者 ID"},
      {"outputDir", "  ", "请设置数据存储位置"},
      {"outputDir", file, "数据存储位置必须是文件夹"},
  };
  CrawlerApp app;
  for (const Case& c : cases) {
    json::Json request = weibo_request(dir.path().string());
    request[c.key] = c.value;
    for (const char* command : {"content_crawler_build_plan", "content_crawler_start"}) {
      auto answer = app.invoke(command, json::Json{{"req", request}});
      EXPECT_FALSE(answer.ok) << c.key;
      EXPECT_EQ(answer.error, c.text) << command << " " << c.key << "=" << json::dump(c.value);
    }
  }
  // The browser endpoint rule holds for the browser sources only.
  const std::vector<std::pair<const char*, bool>> endpoints = {
      {"127.0.0.1:9222", false}, {"HTTP://127.0.0.1:9222", false}, {"  http://x:1", true},
      {"   ", true}, {"", true}};
  for (const auto& [endpoint, passes] : endpoints) {
    json::Json request = weibo_request(dir.path().string());
    request["sourceId"] = "douyin";
    request["accessMode"] = "browser-session";
    request["browserEndpoint"] = endpoint;
    auto answer = app.invoke("content_crawler_build_plan", json::Json{{"req", request}});
    EXPECT_EQ(answer.ok, passes) << endpoint;
    if (!passes) {
      EXPECT_EQ(answer.error, "浏览器 CDP 调试地址必须是 http:// 或 https:// 开头");
    }
    request["sourceId"] = "weibo";
    request["accessMode"] = "cookie";
    EXPECT_TRUE(app.invoke("content_crawler_build_plan", json::Json{{"req", request}}).ok) << endpoint;
  }
  // Nothing was created by the refused starts.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(CrawlerRequest, ReaderRefusesWithTheFrameworkTexts) {
  testing::TempDir dir;
  const std::string prefix = "invalid args `req` for command `content_crawler_build_plan`: ";
  auto without = [&](std::vector<const char*> keys) {
    json::Json request = weibo_request(dir.path().string());
    for (const char* key : keys) request.erase(key);
    return request;
  };
  auto with = [&](const char* key, json::Json value) {
    json::Json request = weibo_request(dir.path().string());
    request[key] = std::move(value);
    return request;
  };
  struct Case {
    json::Json request;
    std::string text;
  };
  const std::vector<Case> cases = {
      {without({"keywords"}), "missing field `keywords`"},
      {without({"throttleMs", "startPage"}), "missing field `startPage`"},
      {with("accessMode", "Cookie"),
       "unknown variant `Cookie`, expected one of `qr-code`, `phone-code`, `cookie`, "
       "`public-only`, `browser-session`"},
      {with("harvestMode", json::parse(R"({"search":null,"detail":null})")),
       "invalid value: map, expected map with a single key"},
      {with("maxItems", json::parse("4294967296")),
       "invalid value: integer `4294967296`, expected u32"},
      {with("maxItems", 20.5), "invalid type: floating point `20.5`, expected u32"},
      {with("throttleMs", -1), "invalid value: integer `-1`, expected u64"},
      {with("includeComments", "true"), "invalid type: string \"true\", expected a boolean"},
      {json::Json("x"), "invalid type: string \"x\", expected struct HarvestRequest"},
      {json::Json::array({"weibo"}),
       "invalid length 1, expected struct HarvestRequest with 17 elements"},
  };
  CrawlerApp app;
  for (const Case& c : cases) {
    auto answer = app.invoke("content_crawler_build_plan", json::Json{{"req", c.request}});
    EXPECT_EQ(answer.error, prefix + c.text) << json::dump(c.request);
  }
  // The three optional keys may be absent or null; an object form of an enum reads.
  json::Json request = with("harvestMode", json::parse(R"({"detail":null})"));
  request["browserEndpoint"] = nullptr;
  request["extra"] = 1;
  EXPECT_TRUE(app.invoke("content_crawler_build_plan", json::Json{{"req", request}}).ok);
}

}  // namespace
}  // namespace halcyra::crawler
