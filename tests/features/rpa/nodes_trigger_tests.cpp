// Trigger-arming nodes and the trigger file, with a recording stand-in for the services that
// run triggers (timers, cron, hotkeys, the webhook server), which this build does not have.
#include <gtest/gtest.h>

#include "tests/features/rpa/command_fixture.hpp"
#include "features/rpa/credentials.hpp"
#include "features/rpa/nodes_trigger.hpp"
#include "features/rpa/runner.hpp"
#include "features/rpa/trigger_store.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;
using testing::edge;
using testing::failure_of;
using testing::node;

class RecordingRuntime : public RpaTriggerRuntime {
 public:
  void arm_interval(app::App&, const std::string& wf, std::uint64_t seconds) override {
    check();
    calls.push_back("interval " + wf + " " + std::to_string(seconds));
  }
  void arm_cron(app::App&, const std::string& wf, const std::string& expression) override {
    check();
    calls.push_back("cron " + wf + " " + expression);
  }
  void arm_hotkey(app::App& app, const std::string& wf, const std::string& keys,
                  const PersistedTrigger& record) override {
    check();
    calls.push_back("hotkey " + wf + " " + keys);
    rpa_trigger_add(app, record);
  }
  std::uint16_t start_webhook(app::App&, const std::string& wf, std::uint16_t port,
                              const std::string& token) override {
    check();
    calls.push_back("webhook " + wf + " " + std::to_string(port) + " " + token);
    return answered_port;
  }
  void disarm(app::App&, const PersistedTrigger& trigger) override {
    check();
    calls.push_back("disarm " + rpa_trigger_id(trigger));
  }
  void check() {
    if (!failure.empty()) throw util::Error(failure);
  }

  std::vector<std::string> calls;
  std::string failure;
  std::uint16_t answered_port = 17890;
};

class TriggerNodes : public testing::RpaCommandTest {
 protected:
  RpaExecutionContext context() {
    return RpaExecutionContext{app_.app(), "exec-trig", "wf-trig001", stop_.get_token(), {},
                               std::nullopt};
  }
  std::string arm(const std::string& kind, const Json& config) {
    auto ctx = context();
    try {
      return rpa_trigger_nodes(ctx, node("t", kind, config)).message;
    } catch (const std::exception& e) {
      return std::string("failed: ") + e.what();
    }
  }
  std::string file_text() {
    auto path = app_.data_dir() / "rpa" / "triggers.json";
    return std::filesystem::exists(path) ? util::read_file(path) : "(none)";
  }
  std::shared_ptr<RecordingRuntime> install() {
    auto runtime = std::make_shared<RecordingRuntime>();
    RpaTriggerServices::of(app_.app()).install(runtime);
    return runtime;
  }
  std::stop_source stop_;
};

TEST_F(TriggerNodes, AWorkflowArmsEachKindAndTheFileKeepsOneRecordPerIdentity) {
  auto runtime = install();
  runtime->answered_port = 18001;
  RpaWorkflow wf;
  wf.id = "wf-trig001";
  wf.name = "Arming";
  wf.nodes = {node("s", "start"),
              node("i", "armIntervalTrigger", {{"workflowId", " wf-target1 "}, {"seconds", 2.5}}),
              node("c1", "armCronTrigger", {{"workflowId", "wf-target1"}, {"expression", "0 * * * *"}}),
              node("c2", "armCronTrigger", {{"workflowId", "wf-target1"}, {"expression", "*/5 * * * *"}}),
              node("h", "armHotkeyTrigger", {{"workflowId", "wf-target2"}, {"keys", "Ctrl+Alt+R"}}),
              node("w", "armWebhookTrigger", {{"workflowId", "wf-target1"}, {"port", 17890.4},
                                              {"token", "abcdefgh"}}),
              node("e", "end")};
  wf.edges = {edge("s", "i"), edge("i", "c1"), edge("c1", "c2"), edge("c2", "h"), edge("h", "w"),
              edge("w", "e")};
  auto ctx = context();
  ASSERT_EQ(failure_of([&] { rpa_run_execution({}, std::string("s"), ctx, wf); }), "(no failure)");
  EXPECT_EQ(runtime->calls,
            (std::vector<std::string>{"interval wf-target1 3", "cron wf-target1 0 * * * *",
                                      "cron wf-target1 */5 * * * *",
                                      "hotkey wf-target2 Ctrl+Alt+R",
                                      "webhook wf-target1 17890 abcdefgh"}));
  std::vector<std::string> messages;
  for (const auto& event : app_.events().events())
    if (event.name == "rpa:execution-event") {
      Json p = json::parse(event.payload);
      if (p["kind"] == Json("nodeSucceeded")) messages.push_back(p["message"].get<std::string>());
    }
  EXPECT_NE(std::find(messages.begin(), messages.end(), "已注册定时触发：每 3 秒运行 wf-target1"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "已注册 Cron 触发：*/5 * * * * -> wf-target1"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "已注册热键触发：Ctrl+Alt+R -> wf-target2"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "已启动本机 Webhook：127.0.0.1:18001/rpa/trigger -> wf-target1"), messages.end());
  // The second cron record replaced the first and went to the end; the webhook keeps the
  // port asked for. The file is owner-only: it holds the token.
  EXPECT_EQ(file_text(), R"([
  {
    "kind": "interval",
    "workflow_id": "wf-target1",
    "seconds": 3
  },
  {
    "kind": "cron",
    "workflow_id": "wf-target1",
    "expression": "*/5 * * * *"
  },
  {
    "kind": "hotkey",
    "workflow_id": "wf-target2",
    "keys": "Ctrl+Alt+R"
  },
  {
    "kind": "webhook",
    "workflow_id": "wf-target1",
    "port": 17890,
    "token": "abcdefgh"
  }
])");
  auto perms = std::filesystem::status(app_.data_dir() / "rpa" / "triggers.json").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::group_read, std::filesystem::perms::none);
  EXPECT_EQ(perms & std::filesystem::perms::others_read, std::filesystem::perms::none);
}

// A token from a credential goes to the listener as the secret and into the file as its
// placeholder; arming the record again reads the secret from the credential store.
TEST_F(TriggerNodes, ACredentialTokenIsRecordedAsItsPlaceholder) {
  app_.app().state_or_make<RpaCredentials>(
      app_.app(), make_file_credential_backend(app_.data_dir() / "rpa-secrets.json",
                                               app_.data_dir() / "rpa-secret.key"));
  RpaCredentials::of(app_.app()).set("hook", "Hook-s3cret-9");
  auto runtime = install();
  EXPECT_EQ(arm("armWebhookTrigger", {{"workflowId", "wf-target1"}, {"token", " t-{{credential:hook}} "}}),
            "已启动本机 Webhook：127.0.0.1:17890/rpa/trigger -> wf-target1");
  EXPECT_EQ(runtime->calls.back(), "webhook wf-target1 17890 t-Hook-s3cret-9");
  EXPECT_EQ(arm("armCronTrigger", {{"workflowId", "wf-target2"}, {"expression", "{{credential:hook}}"}}),
            "已注册 Cron 触发：Hook-s3cret-9 -> wf-target2");
  std::string text = file_text();
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  auto records = rpa_load_triggers(app_.app());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].token, "t-{{credential:hook}}");
  EXPECT_EQ(records[1].expression, "{{credential:hook}}");
  EXPECT_EQ(rpa_trigger_resolved(app_.app(), records[0]).token, "t-Hook-s3cret-9");
  EXPECT_EQ(rpa_trigger_resolved(app_.app(), records[1]).expression, "Hook-s3cret-9");
  // A credential removed since: arming it again fails with the store's text.
  RpaCredentials::of(app_.app()).remove("hook");
  EXPECT_EQ(failure_of([&] { rpa_trigger_resolved(app_.app(), records[0]); }).rfind("读取凭据「hook」失败：", 0),
            0u);
}

TEST_F(TriggerNodes, RefusalsArmNothing) {
  EXPECT_EQ(arm("armIntervalTrigger", {{"workflowId", "wf-target1"}}),
            "failed: 触发器服务在此版本中尚未提供");
  auto runtime = install();
  struct Case {
    std::string kind;
    Json config;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"armIntervalTrigger", {{"workflowId", "   "}}, "failed: 子流程 ID不能为空"},
      {"armCronTrigger", {{"workflowId", "wf-target1"}}, "failed: Cron 表达式不能为空"},
      {"armHotkeyTrigger", {{"workflowId", "wf-target1"}, {"keys", ""}}, "failed: 热键不能为空"},
      {"armWebhookTrigger", {{"workflowId", "wf-target1"}, {"port", 80}, {"token", "abcdefgh"}}, "failed: 端口必须在 1024 到 65535"},
      {"armWebhookTrigger", {{"workflowId", "wf-target1"}, {"port", 70000}, {"token", "abcdefgh"}}, "failed: 端口必须在 1024 到 65535"},
      {"armWebhookTrigger", {{"workflowId", "wf-target1"}, {"port", 65536}, {"token", "abcdefgh"}}, "failed: 端口必须在 1024 到 65535"},
      {"armWebhookTrigger", {{"workflowId", "wf-target1"}, {"port", 1023.4}}, "failed: 端口必须在 1024 到 65535"},
      {"armWebhookTrigger", {{"workflowId", "wf-target1"}, {"port", 1024}}, "failed: 令牌不能为空"},
      {"armIntervalTrigger", {{"workflowId", "wf-target1"}, {"seconds", "soon"}}, "failed: 「soon」不是数字"},
  };
  for (const auto& c : cases) EXPECT_EQ(arm(c.kind, c.config), c.expected) << c.config.dump();
  EXPECT_TRUE(runtime->calls.empty());
  // A starter's refusal is the node's failure, and nothing is recorded.
  runtime->failure = "令牌至少 8 个字符";
  EXPECT_EQ(arm("armWebhookTrigger", {{"workflowId", "wf-target1"}, {"token", "short"}}),
            "failed: 令牌至少 8 个字符");
  EXPECT_EQ(file_text(), "(none)");
  runtime->failure.clear();
  EXPECT_EQ(arm("armWebhookTrigger", {{"workflowId", "wf-target1"}, {"port", 65535}, {"token", "12345678"}}),
            "已启动本机 Webhook：127.0.0.1:17890/rpa/trigger -> wf-target1");
  EXPECT_EQ(runtime->calls.back(), "webhook wf-target1 65535 12345678");
}

TEST_F(TriggerNodes, DeleteStopsThenRewritesAndTheFileIsReadStrictly) {
  auto runtime = install();
  ASSERT_EQ(arm("armIntervalTrigger", {{"workflowId", "wf-target1"}}), "已注册定时触发：每 60 秒运行 wf-target1");
  ASSERT_EQ(arm("armCronTrigger", {{"workflowId", "wf-target1"}, {"expression", "0 9 * * 1"}}),
            "已注册 Cron 触发：0 9 * * 1 -> wf-target1");
  EXPECT_EQ(error_of("rpa_delete_trigger", {{"id", "cron:wf-other1"}}), "触发器不存在");
  // A stop that fails leaves the file as it was.
  runtime->failure = "解除热键失败：busy";
  EXPECT_EQ(error_of("rpa_delete_trigger", {{"id", "cron:wf-target1"}}), "解除热键失败：busy");
  EXPECT_EQ(rpa_load_triggers(app_.app()).size(), 2u);
  runtime->failure.clear();
  EXPECT_EQ(value_of("rpa_delete_trigger", {{"id", "cron:wf-target1"}}), Json());
  EXPECT_EQ(runtime->calls.back(), "disarm cron:wf-target1");
  auto left = rpa_load_triggers(app_.app());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(rpa_trigger_id(left[0]), "interval:wf-target1");

  auto path = app_.data_dir() / "rpa" / "triggers.json";
  struct Case {
    std::string text;
    std::string prefix;
  };
  for (const auto& c : std::vector<Case>{
           {R"([{"kind":"cron","workflow_id":"a","expression":"x","expression":"y"}])", "触发器配置格式错误：duplicate field `expression`"},
           {R"([{"kind":"Cron","workflow_id":"a","expression":"x"}])", "触发器配置格式错误：unknown variant `Cron`"},
           {R"([{"kind":"webhook","workflow_id":"a","port":70000,"token":"t"}])", "触发器配置格式错误：invalid value for `port`"},
           {R"([{"kind":"interval","workflow_id":"a"}])", "触发器配置格式错误：missing field `seconds`"},
           {"", "触发器配置格式错误："},
           {"[] x", "触发器配置格式错误："},
           {"\xff", "读取触发器配置失败："}}) {
    util::write_file(path, c.text);
    EXPECT_TRUE(failure_of([&] { rpa_load_triggers(app_.app()); }).starts_with(c.prefix)) << c.text;
  }
  // Unknown keys are skipped; the kind may stand anywhere.
  util::write_file(path, R"([{"workflow_id":"a","extra":1,"keys":"F1","kind":"hotkey"}])");
  auto read = rpa_load_triggers(app_.app());
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(rpa_trigger_id(read[0]), "hotkey:F1");
}

}  // namespace
}  // namespace halcyra::rpa
