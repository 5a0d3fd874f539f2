#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "features/browser_cdp/endpoint.hpp"
#include "features/crawler/browser.hpp"
#include "features/crawler/commands.hpp"
#include "features/crawler/kuaishou.hpp"
#include "features/crawler/native_view.hpp"
#include "features/crawler/native_view_event.hpp"
#include "features/crawler/page_capture.hpp"
#include "features/crawler/search.hpp"
#include "features/crawler/sites.hpp"
#include "features/crawler/sources.hpp"
#include "features/crawler/state.hpp"
#include "features/crawler/storage.hpp"
#include "features/crawler/text.hpp"
#include "features/crawler/xhs.hpp"
#include "features/crawler/ytdlp.hpp"
#include "platform/child_process.hpp"
#include "json/json.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/net/support/ws_test_server.hpp"
#include "tests/support/area_app.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::crawler {
namespace {

using testing::ScopedEnv;

struct CrawlerApp : testing::AreaApp {
  CrawlerApp() : AreaApp(register_crawler_commands) {}
};

json::Json weibo_request(const std::string& dir) {
  return json::parse(R"({"sourceId":"weibo","accessMode":"public-only","harvestMode":"detail",
    "keywords":[],"itemIds":["4990000000000001"],"creatorIds":[],"startPage":1,
    "includeComments":true,"includeReplies":false,"saveTarget":"csv","maxItems":5,
    "maxCommentsPerItem":10,"throttleMs":800,"outputDir":")" + dir + R"("})");
}

std::string error_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// ---- records, sources and plans -------------------------------------------------------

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

TEST(CrawlerPlan, ExampleCountsSeedsAndTrimsTheFolder) {
  testing::TempDir dir;
  CrawlerApp app;
  json::Json request = weibo_request("  " + dir.path().string() + " ");
  request["harvestMode"] = "search";
  request["keywords"] = json::Json::array({"天气", "  ", "\u3000", "新闻"});
  request["includeReplies"] = true;
  auto plan = app.invoke("content_crawler_build_plan", json::Json{{"req", request}});
  ASSERT_TRUE(plan.ok) << plan.error;
  const std::string ns = "weibo_" + crawler_utc_date();
  const std::string path = (dir.path() / ns).string();
  EXPECT_EQ(plan.value["seedCount"], 2);
  EXPECT_EQ(plan.value["outputNamespace"], ns);
  EXPECT_EQ(plan.value["outputDir"], dir.path().string());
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

// ---- idle state and the log ---------------------------------------------------------

TEST(CrawlerState, IdleAnswersAndTheLogLimit) {
  CrawlerApp app;
  const char* idle =
      R"({"phase":"idle","jobId":null,"sourceId":null,"mode":null,"startedAt":null,)"
      R"("finishedAt":null,"progress":0,"message":"当前没有运行中的采集任务","errorMessage":null})";
  EXPECT_EQ(app.invoke("content_crawler_get_status").dump(), idle);
  EXPECT_EQ(app.invoke("content_crawler_stop").dump(), idle);
  EXPECT_EQ(app.invoke("content_crawler_get_logs").dump(), "[]");
  EXPECT_EQ(app.invoke("content_crawler_get_history").dump(), "[]");

  CrawlerState& state = CrawlerState::of(app.app());
  for (int i = 1; i <= 501; ++i) state.append_log("info", "line " + std::to_string(i));
  struct Case {
    json::Json args;
    std::size_t size;
  };
  for (const Case& c : std::vector<Case>{{json::Json::object(), 100},
                                         {json::Json{{"limit", 0}}, 0},
                                         {json::Json{{"limit", 1000}}, 500},
                                         {json::Json{{"limit", nullptr}}, 100}}) {
    auto logs = app.invoke("content_crawler_get_logs", c.args);
    ASSERT_TRUE(logs.ok) << logs.error;
    ASSERT_EQ(logs.value.size(), c.size) << json::dump(c.args);
    if (c.size) {
      EXPECT_EQ(logs.value[0]["message"], "line 501");
    }
  }
  auto all = app.invoke("content_crawler_get_logs", json::Json{{"limit", 500}});
  EXPECT_EQ(all.value.back()["id"], 2) << "the oldest line went";
  std::string stamp = all.value[0]["timestamp"];
  EXPECT_NE(stamp.find("+00:00"), std::string::npos);
  EXPECT_EQ(stamp.find('Z'), std::string::npos);

  // A broken state lock: start and stop refuse, the readers answer idle and empty.
  state.poison_for_test();
  EXPECT_EQ(app.invoke("content_crawler_stop").error, "采集运行状态不可用");
  EXPECT_EQ(app.invoke("content_crawler_get_status").dump(), idle);
  EXPECT_EQ(app.invoke("content_crawler_get_logs").dump(), "[]");
}

TEST(CrawlerState, HistoryKeepsFiftyNewestFirst) {
  CrawlerApp app;
  CrawlerState& state = CrawlerState::of(app.app());
  HarvestRequest request;
  request.source_id = "weibo";
  for (int i = 1; i <= 51; ++i) {
    HarvestStatus status;
    status.job_id = "job-" + std::to_string(i);
    status.started_at = crawler_now_rfc3339();
    state.begin_job(request, status, "/out", HarvestStopToken());
    EXPECT_EQ(error_of([&] { state.begin_job(request, status, "/out", HarvestStopToken()); }),
              "已有采集任务正在运行");
    // A report of another job logs only.
    state.report_progress("someone-else", HarvestPhase::kCollecting, 50, "late", "info");
    EXPECT_NE(state.status().message, "late");
    EXPECT_EQ(state.status().progress, 0);
    if (i % 2) state.fail_job(*status.job_id, "坏了");
    else state.finish_job(*status.job_id, HarvestPhase::kStopped, "采集任务已停止", std::nullopt);
  }
  auto history = app.invoke("content_crawler_get_history");
  ASSERT_EQ(history.value.size(), 50u);
  EXPECT_EQ(history.value[0]["jobId"], "job-51");
  EXPECT_EQ(history.value[0]["status"], "failed");
  EXPECT_EQ(history.value[1]["status"], "stopped");
  EXPECT_EQ(history.value[49]["jobId"], "job-2");
  auto logs = app.invoke("content_crawler_get_logs", json::Json{{"limit", 2}});
  EXPECT_EQ(logs.value[0]["level"], "error");
  EXPECT_EQ(logs.value[0]["message"], "坏了");
}

// ---- text helpers and storage ---------------------------------------------------------

TEST(CrawlerText, FieldsAndTags) {
  json::Json value = json::parse(R"({"id":4990000000000001,"blank":"  ","flag":true,
    "wide":"\u3000\u3000你好 ","f":1.5,"neg":-3})");
  EXPECT_EQ(json_text_field(value, "id"), "4990000000000001");
  EXPECT_EQ(json_text_field(value, "blank"), std::nullopt);
  EXPECT_EQ(json_text_field(value, "flag"), std::nullopt);
  EXPECT_EQ(json_text_field(value, "wide"), "你好");
  EXPECT_EQ(json_text_field(value, "f"), "1.5");
  EXPECT_EQ(json_text_field(value, "neg"), "-3");
  EXPECT_EQ(json_text_field(json::Json::array(), "id"), std::nullopt);
  const std::vector<std::pair<const char*, const char*>> tags = {
      {"<p>一<br>二</p>", "一 二"},
      {"a<br/>\n <br> b", "a b"},
      {"a &amp; b", "a &amp; b"},
      {" <img src=x> \n ", ""},
      {"1 < 2 and 3 > 2 ok", "1 2 ok"},
      {"a <> b", "a <> b"},
      {"a < b", "a < b"},
  };
  for (const auto& [in, out] : tags) EXPECT_EQ(strip_html_tags(in), out) << in;
  EXPECT_EQ(crawler_percent_encode("100103type=1&q=天"), "100103type%3D1%26q%3D%E5%A4%A9");
}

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

CollectedComment comment_with(std::string text) {
  CollectedComment comment;
  comment.comment_id = "c1";
  comment.item_id = "i1";
  comment.source_id = "weibo";
  comment.content = std::move(text);
  comment.collected_at = "2024-03-05T07:08:09+00:00";
  comment.raw = json::parse(R"({"origin":"weibo-comment-api","source":{"b":1,"a":"x"}})");
  return comment;
}

TEST(CrawlerStorage, EachTargetWritesItsFile) {
  testing::TempDir dir;
  const std::string folder = dir.path().string();
  const std::string stamp = "20240305_070809";
  // CSV: header once, sorted columns, quoting, empty cells for null.
  crawler_save_record(folder, SaveTarget::kCsv, stamp, comment_with("他说：\"好\",\n真的"));
  crawler_save_record(folder, SaveTarget::kCsv, stamp, comment_with("plain"));
  EXPECT_EQ(util::read_file(dir.path() / ("comments_" + stamp + ".csv")),
            "author,collectedAt,commentId,content,itemId,publishedAt,raw,sourceId\n"
            ",2024-03-05T07:08:09+00:00,c1,\"他说：\"\"好\"\",\n真的\",i1,,"
            "\"{\"\"origin\"\":\"\"weibo-comment-api\"\",\"\"source\"\":{\"\"b\"\":1,\"\"a\"\":\"\"x\"\"}}\",weibo\n"
            ",2024-03-05T07:08:09+00:00,c1,plain,i1,,"
            "\"{\"\"origin\"\":\"\"weibo-comment-api\"\",\"\"source\"\":{\"\"b\"\":1,\"\"a\"\":\"\"x\"\"}}\",weibo\n");
  // An empty CSV file that existed gets no header.
  util::write_file(dir.path() / "comments_empty.csv", "");
  crawler_save_record(folder, SaveTarget::kCsv, "empty", comment_with("x"));
  EXPECT_EQ(util::read_file(dir.path() / "comments_empty.csv").rfind("author", 0), std::string::npos);

  // JSONL appends compact lines.
  crawler_save_record(folder, SaveTarget::kJsonl, stamp, comment_with("一"));
  crawler_save_record(folder, SaveTarget::kJsonl, stamp, comment_with("二"));
  std::string lines = util::read_file(dir.path() / ("comments_" + stamp + ".jsonl"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  EXPECT_EQ(lines.substr(0, lines.find('\n')), json::dump(json::encode(comment_with("一"))));

  // JSON: whitespace-only file becomes a one-element array; an object is refused untouched.
  const auto json_path = dir.path() / ("comments_" + stamp + ".json");
  util::write_file(json_path, " \n ");
  crawler_save_record(folder, SaveTarget::kJson, stamp, comment_with("一"));
  crawler_save_record(folder, SaveTarget::kJson, stamp, comment_with("二"));
  json::Json list = json::parse(util::read_file(json_path));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["content"], "二");
  EXPECT_EQ(util::read_file(json_path), json::dump_pretty(list));
  util::write_file(json_path, "{\"a\":1}");
  EXPECT_EQ(error_of([&] { crawler_save_record(folder, SaveTarget::kJson, stamp, comment_with("x")); })
                .rfind("无法解析 " + json_path.string() + "：", 0),
            0u);
  EXPECT_EQ(util::read_file(json_path), "{\"a\":1}");

  // SQLite: both kinds in the contents database.
  CollectedContent content;
  content.item_id = "i1";
  content.source_id = "weibo";
  content.collected_at = "t";
  crawler_save_record(folder, SaveTarget::kSqlite, stamp, content);
  crawler_save_record(folder, SaveTarget::kSqlite, stamp, comment_with("x"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / ("contents_" + stamp + ".sqlite")).c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT item_type, payload FROM crawler_items ORDER BY id", -1, &statement, nullptr);
  std::vector<std::string> rows;
  while (sqlite3_step(statement) == SQLITE_ROW)
    rows.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) + " " +
                   reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], "contents " + json::dump(json::encode(content)));
  EXPECT_EQ(rows[1].rfind("comments {\"commentId\":\"c1\"", 0), 0u);

  // A missing folder: the texts of each target.
  const std::string missing = (dir.path() / "missing").string();
  EXPECT_EQ(error_of([&] { crawler_save_record(missing, SaveTarget::kJsonl, stamp, content); })
                .rfind("无法写入 " + missing + "/contents_" + stamp + ".jsonl：", 0), 0u);
  EXPECT_EQ(error_of([&] { crawler_save_record(missing, SaveTarget::kSqlite, stamp, content); })
                .rfind("无法打开 SQLite 数据库 " + missing, 0), 0u);
}

// The rows of crawler_items as another connection sees them, and the file's journal mode.
struct SqliteView {
  std::int64_t rows = -1;
  std::string journal;
};
SqliteView sqlite_view(const std::string& path) {
  SqliteView view;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return view;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM crawler_items", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    view.rows = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    view.journal = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return view;
}

// A run keeps its SQLite file open: rows are stored once committed (before each wait of the
// run), the close leaves an ordinary rollback-mode file with no log beside it, and a run that
// ends without closing (a failure) still keeps what it saved.
TEST(CrawlerStorage, ARunsSqliteOutputCommitsBeforeWaitsAndClosesToAPlainFile) {
  testing::TempDir dir;
  const std::string folder = dir.path().string();
  const std::string path = (dir.path() / "contents_r1.sqlite").string();
  CollectedContent content;
  content.item_id = "i1";
  content.source_id = "weibo";
  content.collected_at = "t";
  {
    CrawlOutput output(folder, SaveTarget::kSqlite, "r1");
    output.save(content);
    output.save(comment_with("x"));
    EXPECT_EQ(sqlite_view(path).rows, 0);  // not yet committed
    output.commit();
    EXPECT_EQ(sqlite_view(path).rows, 2);
    output.save(content);
    output.close();
  }
  SqliteView closed = sqlite_view(path);
  EXPECT_EQ(closed.rows, 3);
  EXPECT_EQ(closed.journal, "delete");
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  {
    CrawlOutput output(folder, SaveTarget::kSqlite, "r1");
    output.save(comment_with("left"));
  }
  EXPECT_EQ(sqlite_view(path).rows, 4);
  // The single save appends to the same file, and the text targets save record by record.
  crawler_save_record(folder, SaveTarget::kSqlite, "r1", content);
  EXPECT_EQ(sqlite_view(path).rows, 5);
  CrawlOutput lines(folder, SaveTarget::kJsonl, "r1");
  lines.save(content);
  EXPECT_EQ(util::read_file(dir.path() / "contents_r1.jsonl"), json::dump(json::encode(content)) + "\n");
  // A missing folder fails on the first record with the single save's text.
  CrawlOutput missing((dir.path() / "missing").string(), SaveTarget::kSqlite, "r1");
  EXPECT_EQ(error_of([&] { missing.save(content); }).rfind("无法打开 SQLite 数据库 ", 0), 0u);
}

// ---- Weibo against a fake origin -----------------------------------------------------

struct Seen {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

json::Json wait_for_history(testing::AreaApp& app) {
  for (int i = 0; i < 600; ++i) {
    auto history = app.invoke("content_crawler_get_history");
    if (!history.value.empty()) return history.value;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return json::Json::array();
}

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
}

// The launch waits for the browser's port without holding the event loop: the status
// command answers meanwhile. The fake endpoint answers "not ready" for the first probes.
TEST(CrawlerBrowserLaunch, StatusAnswersWhileTheLaunchWaits) {
  testing::TempDir dir;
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

// A headless Chromium of the test's own on a free loopback port (killed when the object goes),
// its proxy pointing nowhere, and a stand-in on PATH for the crawler's window call.
struct HeadlessChromium {
  explicit HeadlessChromium(testing::TempDir& dir)
      : bin(dir.path() / "bin"), path_env("PATH", prepared_path(dir)) {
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
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::filesystem::path bin;
  ScopedEnv path_env;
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

TEST(CrawlerSearch, ExtractorsKeepOrderAndStopAtTheMaximum) {
  std::vector<CapturedApiResponse> douyin = {
      {"https://www.douyin.com/aweme/v1/web/general/search/single/?k=1", json::parse(R"({"data":[
        {"aweme_info":{"aweme_id":"1","desc":"一"}},
        {"aweme_info":null},
        {"aweme_mix_info":{"mix_items":[]},"aweme_id":"2","caption":"二"},
        {"aweme_mix_info":{"mix_items":[{"aweme_id":"3"}]}}]})")},
      {"https://www.douyin.com/other", json::parse(R"({"data":[{"aweme_id":"9"}]})")}};
  auto records = douyin_search_results(douyin, "猫", 10);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].item_id, "1");
  EXPECT_EQ(records[1].title, "二");
  EXPECT_EQ(records[2].title, "3");
  EXPECT_EQ(douyin_search_results(douyin, "猫", 2).size(), 2u);

  std::vector<CapturedApiResponse> kuaishou = {
      {"https://www.kuaishou.com/graphql", json::parse(R"({"data":{"visionSearchPhoto":{"feeds":[
        {"photo":{"id":"a"}},{"author":{"name":"x"}},{"photo":{"id":"b"},"author":{"name":"乙"}}]}}})")}};
  auto photos = kuaishou_search_results(kuaishou, "猫", 10);
  ASSERT_EQ(photos.size(), 2u);
  EXPECT_EQ(photos[0].author, std::nullopt);
  EXPECT_EQ(photos[1].author, "乙");

  auto refs = xhs_note_refs(json::parse(R"([{"model_type":"rec_query","id":"q"},{"id":5},
      {"note_card":{"id":"n2","xsec_token":"t"}},{"id":5},{"id":"n3","xsec_source":"s"}])"), 10);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].note_id, "5");
  EXPECT_EQ(refs[0].xsec_source, "pc_search");
  EXPECT_EQ(refs[1].xsec_token, "t");
  EXPECT_EQ(refs[2].xsec_source, "s");

  BrowserPageCapture page;
  page.url = "https://www.kuaishou.com/search/video?searchKey=x";
  page.html = R"(<a href="/short-video/3xa">第一 <b>条</b></a><a href='/short-video/3xa'>again</a>
      <a href="/short-video/3xa#c"><img src=x></a><a href="/profile/u">user</a>
      <a class="c" href="https://www.kuaishou.com/photo/p9">九</a>)";
  auto links = search_links_from_html("kuaishou", "猫", page, 10);
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].url, "https://www.kuaishou.com/short-video/3xa");
  EXPECT_EQ(links[0].title, "第一 条");
  EXPECT_EQ(links[0].item_id, "3xa");
  EXPECT_EQ(links[1].title, "猫 相关内容");
  EXPECT_EQ(links[2].item_id, "p9");
  EXPECT_TRUE(search_links_from_html("weibo", "猫", page, 10).empty());
  EXPECT_EQ(search_links_from_html("kuaishou", "猫", page, 1).size(), 1u);
  EXPECT_EQ(search_page_url("douyin", "猫 狗"), "https://www.douyin.com/search/%E7%8C%AB%20%E7%8B%97?type=general");
  EXPECT_EQ(error_of([] { search_page_url("weibo", "x"); }), "当前数据源不需要浏览器辅助搜索");
}

TEST(CrawlerPage, VisibleCommentsFromTheHtml) {
  const std::string html = R"(<div class="list"><div class="comment-item"><span>第一条</span> 评论</div>
      <div class='comment'>ok</div><p class="xCommentBox">第二<b>条</b><i class="comment">嵌套的</i></p>
      <li class="reply-line">第一条 评论</li><li class="ReplyX">回复<br/>内容</li></div>)";
  auto comments = comments_from_page_html("douyin", "v1", html, 10);
  std::vector<std::string> texts;
  for (const auto& c : comments) texts.push_back(c.content);
  const std::vector<std::string> expected = {"第一条 评论", "嵌套的", "第二 条 嵌套的", "回复 内容"};
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(comments[0].comment_id.rfind("browser-comment-", 0), 0u);
  EXPECT_EQ(json::dump(comments[0].raw), R"({"origin":"browser-visible-comment"})");
  EXPECT_EQ(comments_from_page_html("douyin", "v1", html, 0).size(), 1u) << "the limit is tested after each";
}

// The page is read as a browser parses it: attributes in any quoting, entities decoded, and
// markup inside comments and scripts is no element.
TEST(CrawlerPage, ReadsThePageAsParsedHtml) {
  BrowserPageCapture page;
  page.url = "https://www.kuaishou.com/search/video?searchKey=x";
  page.title = "标签页标题";
  page.html = R"(<html><head><meta content='夏日 &amp; 海' property=og:title>
      <meta name="author" content=""><meta name=description content="简介 &lt;一&gt;">
      <script>var s = '<a href="/short-video/js">js</a><div class="comment">脚本里的</div>';</script>
      </head><body><!-- <a href="/short-video/hidden">藏</a> <div class="comment">注释里的</div> -->
      <a href="/short-video/q?a=1&amp;b=2">问 &amp; 答</a><div class="comment">真正的评论</div></body></html>)";
  CollectedContent detail = generic_page_detail("kuaishou", "q", page.url, page);
  EXPECT_EQ(detail.title, "夏日 & 海");
  EXPECT_EQ(detail.author, std::nullopt);
  EXPECT_EQ(detail.summary, "简介 <一>");

  auto links = search_links_from_html("kuaishou", "猫", page, 10);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].url, "https://www.kuaishou.com/short-video/q?a=1&b=2");
  EXPECT_EQ(links[0].title, "问 & 答");

  std::vector<std::string> texts;
  for (const auto& c : comments_from_page_html("kuaishou", "q", page.html, 10))
    texts.push_back(c.content);
  EXPECT_EQ(texts, std::vector<std::string>{"真正的评论"});

  // Without a description the summary is the page's visible text, scripts and styles left out.
  page.html = "<title>T</title><style>p{}</style><p>第一段<br>第二段</p><script>x()</script>";
  EXPECT_EQ(generic_page_detail("kuaishou", "q", page.url, page).summary, "T 第一段 第二段");
}

// ---- yt-dlp ----------------------------------------------------------------------------

TEST(CrawlerYtdlp, DownloadsAClipFromLoopbackAndNamesFailures) {
  testing::TempDir dir;
  const auto clip = dir.path() / "clip.mp4";
  platform::ChildOptions make;
  make.argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1",
               "-pix_fmt", "yuv420p", clip.string()};
  ASSERT_EQ(platform::run_child_to_end(make, std::nullopt).exit_code, 0);
  const std::string bytes = util::read_file(clip);
  testing::FakeService site;
  site.on().Get("/clip.mp4", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(bytes, "video/mp4");
  });
  site.on().Get("/missing.mp4", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  const std::string origin = site.start();
  ScopedEnv no_proxy("no_proxy", "127.0.0.1");
  const auto out = dir.path() / "out.mp4";
  ytdlp_download(origin + "/clip.mp4", out.string());
  EXPECT_EQ(util::read_file(out), bytes);
  EXPECT_EQ(error_of([&] { ytdlp_download(origin + "/missing.mp4", (dir.path() / "x.mp4").string()); }),
            "yt-dlp 下载失败，退出码 1");
  ScopedEnv path("PATH", (dir.path() / "nothing").string());
  EXPECT_EQ(error_of([&] { ytdlp_download(origin + "/clip.mp4", out.string()); }),
            "未找到 yt-dlp，请安装后重试：macOS 可用 brew install yt-dlp；Windows 请安装 yt-dlp 并加入 PATH");
}

// ---- native browser view ------------------------------------------------------------

TEST(NativeView, BlankUrlsAndWindowFeatures) {
  const std::vector<std::pair<const char*, bool>> blanks = {
      {"", true},        {"  ", true},          {" About:Blank ", true}, {"about:blank?x=1", true},
      {"about:blank#top", true}, {"about:blankx", false}, {"about:srcdoc", false},
      {"https://a.example/", false}};
  for (const auto& [url, blank] : blanks) EXPECT_EQ(browser_is_blank_url(url), blank) << url;
  struct Case {
    std::optional<std::string> features;
    const char* parsed;
  };
  const std::vector<Case> cases = {
      {std::nullopt, R"({"width":null,"height":null,"left":null,"top":null,"resizable":null})"},
      {"  ", R"({"width":null,"height":null,"left":null,"top":null,"resizable":null})"},
      {"width=500, height=0, left=-10, resizable",
       R"({"width":500,"height":null,"left":-10,"top":null,"resizable":null})"},
      {"resizable=YES", R"({"width":null,"height":null,"left":null,"top":null,"resizable":true})"},
      {"resizable=maybe,TOP=+7", R"({"width":null,"height":null,"left":null,"top":7,"resizable":true})"},
      {"resizable=no,screenX=3", R"({"width":null,"height":null,"left":3,"top":null,"resizable":false})"},
      {"innerWidth=300,width=200", R"({"width":200,"height":null,"left":null,"top":null,"resizable":null})"},
      {"width=12px,innerHeight=9223372036854775808,left=-",
       R"({"width":null,"height":null,"left":null,"top":null,"resizable":null})"},
      {"=5,,top=-9223372036854775808",
       R"({"width":null,"height":null,"left":null,"top":-9223372036854775808,"resizable":null})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json::dump(json::encode(parse_window_features(c.features))), c.parsed)
        << c.features.value_or("(none)");
  CrawlerApp app;
  EXPECT_EQ(app.invoke("browserIsBlankUrl", json::Json{{"url", "ABOUT:BLANK"}}).dump(), "true");
  EXPECT_EQ(app.invoke("browserParseWindowFeatures", json::Json{{"features", "width=5"}}).value["width"], 5);
  EXPECT_EQ(app.invoke("browserParseWindowFeatures").value["width"], nullptr);
}

// A host that records what the view asks of it.
struct RecordingHost : NativeViewHost {
  std::vector<std::string> calls;
  bool has_main = true, has_view = false;
  bool exists(const std::string& label) override {
    return label == "main" ? has_main : label == kNativeHostLabel && has_view;
  }
  double scale_factor(const std::string&) override { return 2; }
  std::pair<double, double> outer_position(const std::string&) override { return {200, 100}; }
  void create(const std::string& label, const std::string& url, const std::string& parent, double x,
              double y, double w, double h, const std::string& title) override {
    has_view = true;
    calls.push_back("create " + label + " " + url + " " + parent + " " + json::format_f64(x) + "," +
                    json::format_f64(y) + " " + json::format_f64(w) + "x" + json::format_f64(h) + " " + title);
  }
  void set_position(const std::string&, double x, double y) override {
    calls.push_back("move " + json::format_f64(x) + "," + json::format_f64(y));
  }
  void set_size(const std::string&, double w, double h) override {
    calls.push_back("size " + json::format_f64(w) + "x" + json::format_f64(h));
  }
  void navigate(const std::string&, const std::string& url) override { calls.push_back("go " + url); }
  void reload(const std::string&) override { throw util::Error("gone"); }
  void show(const std::string&, bool on) override { calls.push_back(on ? "show" : "hide"); }
  void focus(const std::string&) override { calls.push_back("focus"); }
  void close(const std::string&) override {
    has_view = false;
    calls.push_back("close");
  }
};

TEST(NativeView, CommandsWithAndWithoutAHost) {
  CrawlerApp app;
  const json::Json bounds = json::Json{{"x", -20}, {"y", 30}, {"width", 0.5}, {"height", 300}};
  const char* ok = R"({"success":true,"error":null})";
  // No window host: the plain answers, nothing created.
  EXPECT_EQ(app.invoke("browserNativeWebviewOpen", json::Json{{"url", "https://a.example/"}, {"bounds", bounds}}).dump(),
            R"({"success":false,"error":"找不到 main 窗口"})");
  for (const char* command : {"browserNativeWebviewShow", "browserNativeWebviewHide", "browserNativeWebviewReload",
                              "browserNativeWebviewClose"})
    EXPECT_EQ(app.invoke(command).dump(), ok) << command;
  EXPECT_EQ(app.invoke("browserNativeWebviewSetBounds", json::Json{{"bounds", bounds}}).dump(), ok);
  EXPECT_EQ(app.invoke("browserNativeWebviewOpen", json::Json{{"url", "x"}}).error,
            "invalid args `bounds` for command `browserNativeWebviewOpen`: command browserNativeWebviewOpen "
            "missing required key bounds");

  auto host = std::make_shared<RecordingHost>();
  NativeViewSlot::of(app.app()).install(host);
  auto open = [&](const std::string& url, json::Json b) {
    return app.invoke("browserNativeWebviewOpen", json::Json{{"url", url}, {"bounds", b}}).dump();
  };
  EXPECT_EQ(open("bare word", bounds).rfind(R"({"success":false,"error":"URL 无效: )", 0), 0u);
  EXPECT_EQ(open("https://a.example/", json::Json{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 1}}),
            R"({"success":false,"error":"浏览器区域尺寸无效"})");
  EXPECT_EQ(open(" https://a.example/ ", bounds), ok);
  EXPECT_EQ(open("about:blank#top", json::Json::array({10, 10, 400, 300})), ok);
  EXPECT_EQ(app.invoke("browserNativeWebviewSetBounds",
                       json::Json{{"bounds", json::Json{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 5}}}}).dump(),
            ok);
  EXPECT_EQ(app.invoke("browserNativeWebviewReload").dump(), R"({"success":false,"error":"重新加载浏览器失败: gone"})");
  EXPECT_EQ(open("  ABOUT:BLANK ", bounds), ok);
  const std::vector<std::string> expected = {
      "create browser-native-active https://a.example/ main 100.0,80.0 1.0x300.0 Browser", "show", "focus",
      "move 110.0,60.0", "size 400.0x300.0", "go about:blank#top", "show", "focus", "hide", "close"};
  EXPECT_EQ(host->calls, expected);
}

// ---- native view events ---------------------------------------------------------------

TEST(NativeViewEvent, WritesEveryKeyWithNull) {
  EXPECT_EQ(json::dump(json::encode(BrowserNativePageEvent::title_changed("首页 - Example"))),
            R"({"label":"browser-native-active","url":null,"title":"首页 - Example"})");
  EXPECT_EQ(json::dump(json::encode(
                BrowserNativePageEvent::page_load("browser-native-2", "https://a.example/x?q=1"))),
            R"({"label":"browser-native-2","url":"https://a.example/x?q=1","title":null})");
  HarvestStatus running;
  running.phase = HarvestPhase::kCollecting;
  running.job_id = "job-1";
  running.mode = HarvestMode::kCreator;
  running.progress = 255;
  EXPECT_EQ(json::dump(json::encode(running)),
            R"({"phase":"collecting","jobId":"job-1","sourceId":null,"mode":"creator",)"
            R"("startedAt":null,"finishedAt":null,"progress":255,"message":"","errorMessage":null})");
}

}  // namespace
}  // namespace halcyra::crawler
