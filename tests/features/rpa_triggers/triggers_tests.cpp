// The trigger services in one application: the list of a hand-written file, arming through
// the workflow nodes, interval firing, deletion, and the webhook server answering curl.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include "features/rpa/trigger_store.hpp"
#include "features/rpa_triggers/schedule.hpp"
#include "features/rpa_triggers/triggers.hpp"
#include "features/rpa_triggers/webhook.hpp"
#include "tests/features/rpa/node_fixture.hpp"
#include "tests/features/rpa_triggers/support.hpp"
#include "tests/support/foreign_user.hpp"
#include "util/files.hpp"

namespace halcyra::rpa_triggers {
namespace {

using json::Json;
using namespace testing;

// The moment a list text names, read back in the zone in force.
std::time_t parse_local(const std::string& text, const char* format) {
  std::tm t{};
  if (!::strptime(text.c_str(), format, &t)) return -1;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

class TriggerServices : public rpa::testing::RpaNodeTest {
 protected:
  TriggerServices() : RpaNodeTest("exec-trig", "wf-run") {
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    install_trigger_runtime(app_.app());
  }
  ~TriggerServices() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  std::filesystem::path file() { return app_.data_dir() / "rpa" / "triggers.json"; }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& t : rpa::rpa_load_triggers(app_.app())) out.push_back(rpa::rpa_trigger_id(t));
    return out;
  }
  // Waits up to the limit until n firings arrived; answers those seen.
  std::vector<std::string> wait_fired(std::size_t n, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (fired(app_.events().events()).size() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fired(app_.events().events());
  }
};

TEST_F(TriggerServices, ListDescribesEachRecordInFileOrder) {
  write_triggers(app_.data_dir(), R"([
    {"kind": "interval", "workflow_id": "wf-a", "seconds": 90, "extra": true},
    {"workflow_id": "wf-b", "keys": "ctrl + r", "kind": "hotkey"},
    {"kind": "webhook", "workflow_id": "wf-c", "port": 17890, "token": "secret-token-1"},
    {"kind": "cron", "workflow_id": "wf-d", "expression": "*/15 * * * *"},
    {"kind": "cron", "workflow_id": "wf-e", "expression": "0 9 * * 1"},
    {"kind": "cron", "workflow_id": "wf-f", "expression": "30 8 1 * *"},
    {"kind": "cron", "workflow_id": "wf-g", "expression": "0 0 31 2 *"},
    {"kind": "cron", "workflow_id": "wf-h", "expression": "0 9 * * MON"}
  ])");
  const std::time_t before = std::time(nullptr);
  Json list = value_of("rpa_list_triggers");
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(list.size(), 8u) << list.dump();
  EXPECT_EQ(json::dump(list[1]),
            R"({"id":"hotkey:ctrl + r","kind":"hotkey","workflowId":"wf-b","detail":"ctrl + r","nextFire":""})");
  EXPECT_EQ(json::dump(list[2]),
            R"({"id":"webhook:wf-c","kind":"webhook","workflowId":"wf-c","detail":"127.0.0.1:17890/rpa/trigger","nextFire":""})");
  EXPECT_EQ(list.dump().find("secret-token-1"), std::string::npos);

  EXPECT_EQ(list[0]["id"], "interval:wf-a");
  EXPECT_EQ(list[0]["detail"], "每 90 秒");
  std::time_t next = parse_local(list[0]["nextFire"], "%Y-%m-%d %H:%M:%S");
  EXPECT_GE(next, before + 90);
  EXPECT_LE(next, after + 90);

  // Cron texts: the first matching minute after the listing, in the zone set (UTC+8).
  struct Cron {
    std::size_t index;
    int minute_step, hour, mday, wday;  // -1: any
  } crons[] = {{3, 15, -1, -1, -1}, {4, 0, 9, -1, 1}, {5, 30, 8, 1, -1}};
  for (const auto& c : crons) {
    const Json& item = list[c.index];
    EXPECT_EQ(item["kind"], "cron");
    // The first of a month may lie beyond the 8 days searched.
    if (c.index == 5 && item["nextFire"] == "") continue;
    std::time_t at = parse_local(item["nextFire"], "%Y-%m-%d %H:%M");
    ASSERT_NE(at, -1) << item.dump();
    EXPECT_GT(at, before - 60);
    EXPECT_LE(at, after + 32LL * 86400) << item.dump();
    std::tm t{};
    localtime_r(&at, &t);
    if (c.minute_step > 0) {
      EXPECT_EQ(t.tm_min % c.minute_step, 0);
    } else {
      EXPECT_EQ(t.tm_min, c.index == 5 ? 30 : 0);
    }
    if (c.hour >= 0) {
      EXPECT_EQ(t.tm_hour, c.hour);
    }
    if (c.mday >= 0) {
      EXPECT_EQ(t.tm_mday, c.mday);
    }
    if (c.wday >= 0) {
      EXPECT_EQ(t.tm_wday, c.wday);
    }
    // No earlier minute after the listing's matched.
    CronSchedule s = parse_cron(item["detail"].get<std::string>());
    for (std::time_t m = (before / 60 + 1) * 60; m < at && m < before + 9 * 86400; m += 60)
      ASSERT_FALSE(s.matches(local_time(m))) << item.dump();
  }
  // The 8-day search finds "*/15 …" within 15 minutes, the first of a month may lie beyond
  // it (then empty); 31 February and a bad expression never fire: empty.
  EXPECT_FALSE(list[3]["nextFire"].get<std::string>().empty());
  EXPECT_EQ(list[6]["nextFire"], "");
  EXPECT_EQ(list[7]["nextFire"], "");
  EXPECT_EQ(list[7]["detail"], "0 9 * * MON");
}

TEST_F(TriggerServices, FormatErrorsRejectTheListAndAFreshFolderListsNothing) {
  EXPECT_EQ(value_of("rpa_list_triggers"), Json::array());
  EXPECT_TRUE(std::filesystem::is_directory(app_.data_dir() / "rpa"));
  EXPECT_FALSE(std::filesystem::exists(file()));
  const std::string prefix = "触发器配置格式错误：";
  struct Case {
    const char* text;
    const char* cause;  // contained in the rejection, after the prefix
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing"},
      {"{}", "invalid type"},
      {"[] x", "trailing characters"},
      {R"([{"kind":"Interval","workflow_id":"w","seconds":1}])", "unknown variant `Interval`"},
      {R"([{"kind":"timer","workflow_id":"w"}])", "unknown variant `timer`"},
      {R"([{"kind":"cron","expression":"* * * * *"}])", "missing field `workflow_id`"},
      {R"([{"kind":"webhook","workflow_id":"w","port":70000,"token":"t"}])", "port"},
      {R"([{"kind":"cron","workflow_id":"w","workflow_id":"v","expression":"*"}])", "duplicate field"},
  };
  for (const auto& c : cases) {
    write_triggers(app_.data_dir(), c.text);
    std::string error = error_of("rpa_list_triggers");
    EXPECT_TRUE(error.starts_with(prefix)) << c.text << " -> " << error;
    EXPECT_NE(error.find(c.cause), std::string::npos) << c.text << " -> " << error;
  }
  write_triggers(app_.data_dir(), "[]");
  EXPECT_EQ(value_of("rpa_list_triggers"), Json::array());
}

TEST_F(TriggerServices, ArmingNodesCheckTheirArgumentsBeforeAnythingRuns) {
  struct Case {
    const char* kind;
    Json config;
    std::string message;
  } cases[] = {
      {"armCronTrigger", {{"workflowId", "wf-1"}, {"expression", "*/61 * * * *"}}, "failed: 分钟步长超出范围"},
      {"armCronTrigger", {{"workflowId", "wf-1"}, {"expression", "0 9 * * 7"}}, "failed: 星期必须在 0 到 6 之间"},
      {"armCronTrigger", {{"workflowId", "wf-1"}, {"expression", "* * * *"}},
       "failed: Cron 必须为 5 段：分 时 日 月 周，例如 */5 * * * *"},
      {"armCronTrigger", {{"workflowId", "wf 1"}, {"expression", "* * * * *"}}, "failed: 流程编号不合法"},
      {"armIntervalTrigger", {{"workflowId", "wf-1"}, {"seconds", 0}}, "failed: 定时间隔必须在 1 到 86400 秒"},
      {"armIntervalTrigger", {{"workflowId", "wf-1"}, {"seconds", 86401}}, "failed: 定时间隔必须在 1 到 86400 秒"},
      {"armIntervalTrigger", {{"workflowId", std::string(81, 'w')}, {"seconds", 5}}, "failed: 流程编号不合法"},
      {"armWebhookTrigger", {{"workflowId", "wf-1"}, {"port", 1023}, {"token", "abcdefgh"}},
       "failed: 端口必须在 1024 到 65535"},
      {"armWebhookTrigger", {{"workflowId", "wf-1"}, {"port", 18000}, {"token", " abcdefg "}},
       "failed: 令牌至少 8 个字符"},
      {"armHotkeyTrigger", {{"workflowId", "wf-1"}, {"keys", "ctrl+alt+shift+win+a"}},
       "failed: 热键格式示例：Ctrl+Shift+R"},
      {"armHotkeyTrigger", {{"workflowId", "wf-1"}, {"keys", "ctrl+nosuchkey"}}, "failed: 热键格式不合法："},
  };
  for (const auto& c : cases) {
    std::string got = run(c.kind, c.config);
    EXPECT_TRUE(got.starts_with(c.message)) << c.kind << " " << c.config.dump() << " -> " << got;
  }
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(run("armCronTrigger", {{"workflowId", "wf-1"}, {"expression", " 0\t9 * * 1 "}}),
            "已注册 Cron 触发：0\t9 * * 1 -> wf-1");
  EXPECT_EQ(run("armIntervalTrigger", {{"workflowId", "wf-1"}, {"seconds", 86400}}),
            "已注册定时触发：每 86400 秒运行 wf-1");
}

TEST_F(TriggerServices, AnIntervalFiresEachSecondUntilDeleted) {
  ASSERT_EQ(run("armIntervalTrigger", {{"workflowId", "wf-tick"}, {"seconds", 1}}),
            "已注册定时触发：每 1 秒运行 wf-tick");
  // Nothing fires at arming; then about one a second.
  EXPECT_TRUE(fired(app_.events().events()).empty());
  auto seen = wait_fired(2, std::chrono::seconds(5));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "wf-tick");
  ASSERT_EQ(value_of("rpa_delete_trigger", {{"id", "interval:wf-tick"}}), Json());
  std::size_t at_delete = fired(app_.events().events()).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // A firing racing with the delete may still arrive, none after it.
  EXPECT_LE(fired(app_.events().events()).size(), at_delete + 1);
  EXPECT_TRUE(ids().empty());
}

TEST_F(TriggerServices, ArmingAgainReplacesTheRecordAndTheRunningTrigger) {
  ASSERT_EQ(run("armCronTrigger", {{"workflowId", "wf-1"}, {"expression", "0 * * * *"}}),
            "已注册 Cron 触发：0 * * * * -> wf-1");
  ASSERT_EQ(run("armIntervalTrigger", {{"workflowId", "wf-1"}, {"seconds", 600}}),
            "已注册定时触发：每 600 秒运行 wf-1");
  ASSERT_EQ(run("armCronTrigger", {{"workflowId", "wf-1"}, {"expression", "*/5 * * * *"}}),
            "已注册 Cron 触发：*/5 * * * * -> wf-1");
  // A failed arming leaves the earlier trigger and its record alone.
  EXPECT_EQ(run("armCronTrigger", {{"workflowId", "wf-1"}, {"expression", "bad"}}),
            "failed: Cron 必须为 5 段：分 时 日 月 周，例如 */5 * * * *");
  Json list = value_of("rpa_list_triggers");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "interval:wf-1");
  EXPECT_EQ(list[1]["detail"], "*/5 * * * *");
}

TEST_F(TriggerServices, TriggersThatNeverStartedAreDeletedAndOthersKeepRunning) {
  const int port = free_port();
  ASSERT_EQ(run("armWebhookTrigger", {{"workflowId", "wf-live"}, {"port", port}, {"token", "token-live"}}),
            "已启动本机 Webhook：127.0.0.1:" + std::to_string(port) + "/rpa/trigger -> wf-live");
  // Records whose listeners never ran (a hand-edited file, a restore that failed), one of
  // them naming the running server's port.
  auto records = rpa::rpa_load_triggers(app_.app());
  rpa::PersistedTrigger other;
  other.kind = rpa::PersistedTrigger::Kind::kWebhook;
  other.workflow_id = "wf-other";
  other.port = static_cast<std::uint16_t>(port);
  other.token = "token-other";
  rpa::PersistedTrigger hotkey;
  hotkey.kind = rpa::PersistedTrigger::Kind::kHotkey;
  hotkey.workflow_id = "wf-keys";
  hotkey.keys = "ctrl+shift+f9";
  rpa::PersistedTrigger cron;
  cron.kind = rpa::PersistedTrigger::Kind::kCron;
  cron.workflow_id = "wf-never";
  cron.expression = "not a schedule";
  records.push_back(other);
  records.push_back(hotkey);
  records.push_back(cron);
  rpa::rpa_save_triggers(app_.app(), records);

  for (const char* id : {"webhook:wf-other", "hotkey:ctrl+shift+f9", "cron:wf-never"})
    EXPECT_EQ(value_of("rpa_delete_trigger", {{"id", id}}), Json()) << id;
  EXPECT_EQ(ids(), std::vector<std::string>{"webhook:wf-live"});
  EXPECT_EQ(error_of("rpa_delete_trigger", {{"id", "cron:wf-never"}}), "触发器不存在");
  // The live server still answers; deleting its own record stops it.
  auto answer = curl({"-X", "POST", "-H", "Content-Type: application/json", "-H",
                      "x-rpa-token: token-live", "--data-binary", "{}", trigger_url(port)});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(value_of("rpa_delete_trigger", {{"id", "webhook:wf-live"}}), Json());
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    refused = curl({"-X", "POST", trigger_url(port)}).status == 0;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(ids().empty());
}

TEST_F(TriggerServices, OneWebhookServerPerAppAndAFailedBindClearsIt) {
  const int port = free_port();
  auto& webhooks = WebhookTriggers::of(app_.app());
  ASSERT_EQ(webhooks.start(app_.app(), "wf-1", static_cast<std::uint16_t>(port), "abcdefgh"), port);
  std::string again;
  try {
    webhooks.start(app_.app(), "wf-2", 18999, "abcdefgh");
  } catch (const util::Error& e) {
    again = e.what();
  }
  EXPECT_EQ(again, "本机 Webhook 已在端口 " + std::to_string(port) + " 启动，请先停用后再修改");
  // The port is held once the start has succeeded.
  EXPECT_NE(curl({"-X", "POST", trigger_url(port)}).status, 0);
  // A second app's server on the same port cannot hold it: its start fails naming the port and
  // records nothing.
  halcyra::testing::TestApp second(false);
  auto& other = WebhookTriggers::of(second.app());
  std::string refused;
  try {
    other.start(second.app(), "wf-3", static_cast<std::uint16_t>(port), "abcdefgh");
  } catch (const util::Error& e) {
    refused = e.what();
  }
  EXPECT_EQ(refused.rfind("绑定本机端口 " + std::to_string(port) + " 失败：", 0), 0u) << refused;
  EXPECT_FALSE(other.running_port());
  EXPECT_EQ(other.start(second.app(), "wf-3", static_cast<std::uint16_t>(free_port()), "abcdefgh") > 0, true);
}

// The webhook's port held by another user: the arming node fails with the bind's text naming
// the port, no trigger is listed, and the other user's listener is sent nothing.
TEST_F(TriggerServices, AWebhookPortAnotherUserHoldsFailsTheArming) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user is played by root";
  const int port = free_port();
  halcyra::testing::ForeignListener foreign(static_cast<std::uint16_t>(port));
  ASSERT_TRUE(foreign.listening());
  const std::string got =
      run("armWebhookTrigger", {{"workflowId", "wf-hook"}, {"port", port}, {"token", "token-of-mine"}});
  EXPECT_EQ(got.rfind("failed: 绑定本机端口 " + std::to_string(port) + " 失败：", 0), 0u) << got;
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(value_of("rpa_list_triggers", Json::object()), Json::array());
  EXPECT_FALSE(WebhookTriggers::of(app_.app()).running_port());
  EXPECT_TRUE(foreign.requests().empty());
}

TEST_F(TriggerServices, WebhookAnswersByRouteBodyAndToken) {
  const int port = free_port();
  ASSERT_EQ(run("armWebhookTrigger",
                {{"workflowId", "wf-hook"}, {"port", port}, {"token", "  abcdefgh  "}}),
            "已启动本机 Webhook：127.0.0.1:" + std::to_string(port) + "/rpa/trigger -> wf-hook");
  const std::string url = trigger_url(port);
  const std::vector<std::string> json_type = {"-H", "Content-Type: application/json"};
  auto post = [&](std::vector<std::string> headers, const std::string& body,
                  const std::string& target = "") {
    std::vector<std::string> args = {"-X", "POST"};
    args.insert(args.end(), headers.begin(), headers.end());
    args.insert(args.end(), {"--data-binary", body, target.empty() ? url : target});
    return curl(args);
  };
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string answer;  // the whole body, or its start for the reader's texts
  } cases[] = {
      {{"-H", "Content-Type: application/json", "-H", "Authorization: Bearer abcdefgh"}, "{}", 200,
       R"({"ok":true,"workflowId":"wf-hook"})"},
      {{"-H", "Content-Type: application/json; charset=utf-8", "-H", "x-rpa-token:  abcdefgh "},
       R"({"workflow_id":"wf-other","x":1})", 200, R"({"ok":true,"workflowId":"wf-other"})"},
      {{"-H", "Content-Type: application/vnd.api+json", "-H", "Authorization: Basic xyz", "-H",
        "x-rpa-token: abcdefgh"},
       R"({"workflow_id":"   "})", 200, R"({"ok":true,"workflowId":"wf-hook"})"},
      {{"-H", "Content-Type: application/json", "-H", "x-rpa-token: abcdefgh"}, R"(["wf-arr"])", 200,
       R"({"ok":true,"workflowId":"wf-arr"})"},
      {{"-H", "Content-Type: application/json", "-H", "x-rpa-token: abcdefgh"}, "[]", 200,
       R"({"ok":true,"workflowId":"wf-hook"})"},
      {{"-H", "Content-Type: application/json", "-H", "x-rpa-token: abcdefgh"}, R"(["a","b"])",
       422, "Failed to deserialize the JSON body into the target type: "},
      {{"-H", "Content-Type: application/json", "-H", "Authorization: bearer abcdefgh"}, "{}", 401,
       R"({"ok":false,"error":"令牌错误"})"},
      {{"-H", "Content-Type: application/json", "-H", "x-rpa-token: abcdefgX"}, "{}", 401,
       R"({"ok":false,"error":"令牌错误"})"},
      {{"-H", "Content-Type: application/json"}, "{}", 401, R"({"ok":false,"error":"令牌错误"})"},
      {{"-H", "Content-Type: text/plain", "-H", "x-rpa-token: abcdefgh"}, "{}", 415,
       "Expected request with `Content-Type: application/json`"},
      {{"-H", "Content-Type: application/json", "-H", "x-rpa-token: abcdefgh"}, "{", 400,
       "Failed to parse the request body as JSON: "},
      {{"-H", "Content-Type: application/json", "-H", "x-rpa-token: abcdefgh"}, R"({"workflow_id":5})",
       422, "Failed to deserialize the JSON body into the target type: "},
      {{"-H", "Content-Type: application/json", "-H", "x-rpa-token: abcdefgh"},
       R"({"workflow_id":"a","workflow_id":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `workflow_id`"},
  };
  std::size_t firings = 0;
  for (const auto& c : cases) {
    auto answer = post(c.headers, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body << " " << answer.body;
    EXPECT_TRUE(answer.body.starts_with(c.answer)) << c.body << " -> " << answer.body;
    if (c.status == 200) ++firings;
  }
  EXPECT_EQ(curl({url}).status, 405);  // GET
  EXPECT_EQ(post(json_type, "{}", trigger_url(port, "/rpa/other")).status, 404);
  EXPECT_EQ(post({"-H", "Content-Type: application/json", "-H", "x-rpa-token: abcdefgh"}, "",
                 url).status,
            400);
  auto seen = wait_fired(firings, std::chrono::seconds(5));
  EXPECT_EQ(seen,
            (std::vector<std::string>{"wf-hook", "wf-other", "wf-hook", "wf-arr", "wf-hook"}));
}

// A caller without the token has no large body read: it is refused on the head, at once.
TEST_F(TriggerServices, AWebhookCallerWithoutTheTokenHasNoLargeBodyRead) {
  const int port = free_port();
  ASSERT_EQ(run("armWebhookTrigger", {{"workflowId", "wf-big"}, {"port", port}, {"token", "abcdefgh"}}),
            "已启动本机 Webhook：127.0.0.1:" + std::to_string(port) + "/rpa/trigger -> wf-big");
  for (int i = 0; i < 100 && curl({"-X", "POST", trigger_url(port)}).status == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string head = "POST /rpa/trigger HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "x-rpa-token: wrong-token\r\nContent-Length: 1000000\r\n\r\n";
  auto answer = halcyra::testing::exchange(port, head, "令牌错误", std::chrono::seconds(2));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;
  EXPECT_NE(answer.find(R"({"ok":false,"error":"令牌错误"})"), std::string::npos) << answer;
}

}  // namespace
}  // namespace halcyra::rpa_triggers
