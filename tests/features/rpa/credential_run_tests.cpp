// One stored credential used all through a workflow run (typed into a page, an AES password, a
// Redis connection's password, SQL text on a SQLite file, an HTTP address, header and body, a
// log message): each node gets the secret, and nothing the run leaves behind (the files of the
// data folder, the events, the history) holds its bytes, in UTF-8 or UTF-16.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "features/rpa/nodes_aes.hpp"
#include "tests/features/db_client/test_services.hpp"
#include "tests/features/rpa/credential_run_fixture.hpp"
#include "tests/support/process_table.hpp"

namespace halcyra::rpa {
namespace {

namespace fs = std::filesystem;
using db_client::test::service;
using json::Json;
using testing::CredentialRun;
using testing::node;
using testing::TokenRecorder;
using testing::written_forms;

TEST_F(CredentialRun, EveryNodeGetsTheSecretAndNothingWrittenHoldsIt) {
  ASSERT_TRUE(db_client::test::services_ready("REDIS")) << "Redis test server not running";
  // The Redis server's password is the stored secret.
  const std::string secret = service("HALCYRA_TEST_REDIS_PASSWORD");
  ASSERT_GE(secret.size(), 8u);
  RpaCredentials::of(app_.app()).set("pw", secret);
  const std::string redis = "redis://:{{credential:pw}}@" + service("HALCYRA_TEST_REDIS_HOST") +
                            ":" + service("HALCYRA_TEST_REDIS_PORT") + "/4";
  const std::string key = "rpa-credential-" + std::to_string(::getpid());
  const fs::path db = outside_.path() / "t.db";
  const fs::path out = outside_.path() / "out.txt";

  run_in_row(
      "exec-secret",
      {node("open", "openPage", {{"url", base_ + "/form"}}),
       node("type", "typeText", {{"selector", "#pw"}, {"text", "{{credential:pw}}"}}),
       node("read", "injectJavascript",
            {{"script", "return document.getElementById('pw').value"}, {"outputVariable", "typed"}}),
       node("aes", "aesEncrypt",
            {{"password", "{{credential:pw}}"}, {"input", "plain words"}, {"outputVariable", "sealed"}}),
       node("rset", "redisSet", {{"connection", redis}, {"key", key}, {"value", "{{credential:pw}}"}}),
       node("rget", "redisGet", {{"connection", redis}, {"key", key}, {"outputVariable", "stored"}}),
       node("ddl", "sqliteExecute",
            {{"path", db.string()},
             {"sql", "CREATE TABLE t(v TEXT); INSERT INTO t VALUES('{{credential:pw}}');"}}),
       node("sel", "sqliteQuery",
            {{"path", db.string()}, {"sql", "SELECT v FROM t"}, {"outputVariable", "rows"}}),
       node("http", "httpRequest",
            {{"url", base_ + "/echo?t={{credential:pw}}"}, {"method", "POST"},
             {"headers", {{"X-Token", "{{credential:pw}}"}}},
             {"body", R"({"pw":"{{credential:pw}}"})"}, {"outputVariable", "resp"}}),
       node("keep", "writeTextFile",
            {{"path", out.string()},
             {"text", "${typed}|${sealed}|${stored}|${rows[0].v}|${resp.json.header}"}}),
       node("say", "log", {{"message", "using {{credential:pw}}"}})},
      true);

  std::string log_text = util::read_file(app_.data_dir() / "rpa" / "logs" / "exec-secret.jsonl");
  ASSERT_NE(log_text.find("流程已完成"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("using {{credential:pw}}"), std::string::npos);
  // The response variable as logged shows the placeholder where the echo brought the secret.
  EXPECT_NE(log_text.find(R"("header":"{{credential:pw}}")"), std::string::npos) << log_text;

  // Each node got the secret.
  const std::string kept = util::read_file(out);
  std::vector<std::string> parts;
  for (std::string_view part : util::split(kept, '|')) parts.emplace_back(part);
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0], secret);  // typed into the page
  EXPECT_EQ(rpa_aes_decrypt(secret, parts[1]), "plain words");
  EXPECT_EQ(parts[2], secret);  // Redis took the password and stored the value
  EXPECT_EQ(parts[3], secret);  // the SQL text carried it into the file
  EXPECT_EQ(parts[4], secret);
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(received_, (Json{{"query", secret}, {"header", secret},
                               {"body", R"({"pw":")" + secret + "\"}"}}));
  }

  // Nothing written or sent by the run holds it.
  EXPECT_EQ(files_holding(secret), std::vector<std::string>{});
  std::string events;
  for (const auto& event : app_.events().events()) events += event.payload;
  EXPECT_EQ(events.find(secret), std::string::npos);
  EXPECT_NE(events.find("{{credential:pw}}"), std::string::npos);
  std::string history = json::dump(
      json::encode(ExecutionHistoryIndex::of(app_.app()).list(app_.app(), std::nullopt)));
  EXPECT_EQ(history.find(secret), std::string::npos);
  EXPECT_NE(history.find("流程已完成"), std::string::npos);
}

// A failure whose text holds the secret: the failed node's event, the run's final message and
// the history show the placeholder.
TEST_F(CredentialRun, AFailureTextShowsThePlaceholder) {
  RpaCredentials::of(app_.app()).set("pw", "Fail-s3cret-77");
  auto events = run_in_row(
      "exec-failing", {node("check", "assert", {{"left", 1}, {"operator", "equals"}, {"right", 2},
                                                 {"message", "bad {{credential:pw}}"}})});
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].message, "bad {{credential:pw}}");
  EXPECT_EQ(events.back().phase, "failed");
  EXPECT_EQ(events.back().message, "bad {{credential:pw}}");
  auto history = ExecutionHistoryIndex::of(app_.app()).list(app_.app(), std::nullopt);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].message, "bad {{credential:pw}}");
  EXPECT_EQ(files_holding("Fail-s3cret-77"), std::vector<std::string>{});
}

TEST_F(CredentialRun, AMissingCredentialFailsItsNodeWithTheStoresText) {
  auto events =
      run_in_row("exec-missing", {node("say", "log", {{"message", "x {{credential:missing}}"}})});
  ASSERT_GE(events.size(), 2u);
  const auto& failed = events[events.size() - 2];
  EXPECT_EQ(failed.kind, "nodeFailed");
  EXPECT_EQ(failed.nodeId, std::optional<std::string>("say"));
  EXPECT_EQ(failed.message.rfind("读取凭据「missing」失败：", 0), 0u) << failed.message;
  EXPECT_EQ(events.back().phase, "failed");
  EXPECT_EQ(events.back().message, failed.message);
}

// Secrets in the forms the run or a server turns them into (a padded webhook token, a server's
// \u escapes, the urlEncode node's output, a connection text's decoded user, a one-letter
// secret beside words and placeholders): no file of the data folder, no event and no history
// entry holds any of those forms, and the texts logged are otherwise as they were.
TEST_F(CredentialRun, EveryWrittenFormOfASecretShowsItsPlaceholder) {
  ASSERT_TRUE(db_client::test::services_ready("POSTGRES")) << "PostgreSQL test server not running";
  auto runtime = std::make_shared<TokenRecorder>();
  RpaTriggerServices::of(app_.app()).install(runtime);
  const std::string postgres = "postgresql://{{credential:pguser}}:not-the-password@" +
                               service("HALCYRA_TEST_POSTGRES_HOST") + ":" +
                               service("HALCYRA_TEST_POSTGRES_PORT") + "/postgres";
  struct Case {
    std::string execution;
    std::vector<std::pair<std::string, std::string>> credentials;
    std::vector<RpaNode> nodes;
    std::vector<RpaVariable> variables;
    std::vector<std::string> hidden;    // in no form anywhere
    std::vector<std::string> messages;  // among the node and final messages, exactly
  };
  std::vector<Case> cases{
      {"exec-webhook",
       {{"hook", " \tHook-t0ken-91  "}},
       {node("arm", "armWebhookTrigger",
             {{"workflowId", "wf-target1"}, {"port", 18123}, {"token", "{{credential:hook}}"}})},
       {},
       {"Hook-t0ken-91"},
       {"已启动本机 Webhook：127.0.0.1:18123/rpa/trigger -> wf-target1", "流程已完成"}},
      {"exec-escaped",
       {{"accent", "p\u00e4ss-w\u00f6rd-\u00e9\U0001F600Q"}},
       {node("ask", "httpRequest",
             {{"url", base_ + "/escaped"}, {"method", "POST"}, {"headers", ""},
              {"body", "{{credential:accent}}"}, {"outputVariable", "resp"}}),
        node("say", "log", {{"message", "echo ${resp.body}"}})},
       {},
       {"p\u00e4ss-w\u00f6rd-\u00e9\U0001F600Q"},
       {R"(echo {"got":"{{credential:accent}}","again":"{{credential:accent}}"})", "流程已完成"}},
      {"exec-urlencode",
       {{"url", "p w&\u00e9+/Q7x"}},
       {node("enc", "urlEncode", {{"input", "{{credential:url}}"}, {"outputVariable", "encoded"}}),
        node("say", "log", {{"message", "q=${encoded}"}})},
       {},
       {"p w&\u00e9+/Q7x"},
       {"q={{credential:url}}", "流程已完成"}},
      {"exec-decoded",
       {{"pguser", "us%40erQ7"}},
       {node("pg", "postgresQuery", {{"connection", postgres}, {"sql", "SELECT 1"}})},
       {},
       {"us%40erQ7", "us@erQ7"},
       {}},
      {"exec-short",
       {{"SA", "a"}, {"SZ", "Zeta-secret-5"}},
       {node("say", "log", {{"message", "{{credential:SA}} status"}}),
        node("note", "log", {{"message", "${note}"}}),
        node("keep", "setVariable", {{"variableName", "state"}, {"variableValue", "status"}})},
       {{"note", "see {{credential:SZ}} data"}},
       {"a status", "st{{credential", "{{credenti{{"},
       {"{{credential:SA}} status", "see {{credential:SZ}} data", "state = status", "流程已完成"}},
  };
  std::vector<std::string> hidden;
  for (Case& c : cases) {
    SCOPED_TRACE(c.execution);
    for (const auto& [name, secret] : c.credentials) RpaCredentials::of(app_.app()).set(name, secret);
    auto events = run_in_row(c.execution, std::move(c.nodes), false, std::move(c.variables));
    std::vector<std::string> messages;
    for (const auto& event : events)
      if (event.kind == "nodeSucceeded" || event.kind == "nodeFailed" ||
          event.kind == "finished")
        messages.push_back(event.message);
    if (c.execution == "exec-decoded") {
      // The server names the user it was given, decoded from the address.
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(events.back().phase, "failed");
      EXPECT_EQ(messages.back().rfind("PostgreSQL 连接失败：", 0), 0u) << messages.back();
      EXPECT_NE(messages.back().find("\"{{credential:pguser}}\""), std::string::npos)
          << messages.back();
    }
    for (const std::string& message : c.messages)
      EXPECT_NE(std::find(messages.begin(), messages.end(), message), messages.end())
          << message << " not among " << json::dump(Json(messages));
    for (const std::string& secret : c.hidden)
      for (const std::string& form : written_forms(secret)) hidden.push_back(form);
  }

  // The webhook listens for the token as it is used, the file keeps the placeholder, and
  // arming the record again gives the same token.
  EXPECT_EQ(runtime->tokens, std::vector<std::string>{"Hook-t0ken-91"});
  auto records = rpa_load_triggers(app_.app());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].token, "{{credential:hook}}");
  EXPECT_EQ(rpa_trigger_resolved(app_.app(), records[0]).token, "Hook-t0ken-91");

  std::string events;
  for (const auto& event : app_.events().events()) events += event.payload;
  std::string history = json::dump(
      json::encode(ExecutionHistoryIndex::of(app_.app()).list(app_.app(), std::nullopt)));
  for (const std::string& form : hidden) {
    SCOPED_TRACE(form);
    EXPECT_EQ(files_holding(form), std::vector<std::string>{});
    EXPECT_EQ(events.find(form), std::string::npos);
    EXPECT_EQ(history.find(form), std::string::npos);
  }
  // The variables as logged keep the words a short secret stands in.
  std::string short_log = util::read_file(app_.data_dir() / "rpa" / "logs" / "exec-short.jsonl");
  EXPECT_NE(short_log.find(R"("state":"status")"), std::string::npos) << short_log;
  EXPECT_NE(short_log.find(R"("note":"see {{credential:SZ}} data")"), std::string::npos) << short_log;
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// A secret that crosses the cut of a preview (the 120 characters of a node's message, the
// 64 KiB of a variable in the events and the log, alone or in a table's leading rows) is
// masked before the cut: nothing written holds a beginning of it of 4 or more characters,
// a placeholder that would cross the cut is left out whole, and the same texts without a
// secret are cut as before.
TEST_F(CredentialRun, ASecretCrossingAPreviewsCutLeavesNothingOfItself) {
  const std::string secret = "Qz7straddle-Secret-9K";     // 21 characters
  const std::string plain = "plain-words-of-21-chr";      // as long, no secret
  const std::string mark = "{{credential:cut}}";           // 18 characters
  ASSERT_EQ(secret.size(), plain.size());
  RpaCredentials::of(app_.app()).set("cut", secret);
  const std::size_t kept = kRpaEventValueBytes - 2;  // bytes of a text's leading part
  // Rows of the secret (or of the plain text) over and over, the second table's shifted by
  // 7 characters: the 64 KiB cut falls inside an occurrence in at least one of them.
  auto table = [&](const std::string& unit, const std::string& shift) {
    Json rows = Json::array();
    for (int i = 0; i < 80; ++i) rows.push_back(shift + repeated(unit, 50));
    return json::dump(rows);
  };
  struct Case {
    std::string execution;
    std::string value;  // setVariable's variableValue, the placeholder in it
    std::string type;
    std::string message;                 // the node's message, exactly
    std::optional<std::string> shown;    // the variable in the events and the log, exactly
  };
  std::vector<Case> cases{
      // 110 + 18 characters: the placeholder would cross the message's cut.
      {"exec-cut-message", repeated("界", 110) + mark + "tail", "string",
       "v = " + repeated("界", 110) + "…", std::nullopt},
      // 90 + 18 + 12: the placeholder fits, the text after it is cut.
      {"exec-cut-message-fits", repeated("界", 90) + mark + repeated("尾", 20), "string",
       "v = " + repeated("界", 90) + mark + repeated("尾", 12) + "…", std::nullopt},
      {"exec-cut-message-plain", repeated("界", 90) + plain + repeated("尾", 20), "string",
       "v = " + repeated("界", 90) + plain + repeated("尾", 9) + "…", std::nullopt},
      // The secret starts 10 bytes before the variable's cut.
      {"exec-cut-variable", repeated("a", kept - 10) + mark + repeated("b", 100), "string",
       "v = " + repeated("a", 120) + "…", repeated("a", kept - 10) + "…"},
      {"exec-cut-variable-fits", repeated("a", kept - 30) + mark + repeated("b", 100), "string",
       "v = " + repeated("a", 120) + "…", repeated("a", kept - 30) + mark + repeated("b", 12) + "…"},
      {"exec-cut-variable-plain", repeated("a", kept - 10) + plain + repeated("b", 100), "string",
       "v = " + repeated("a", 120) + "…", repeated("a", kept - 10) + plain.substr(0, 10) + "…"},
      {"exec-cut-table", table(mark, ""), "json", "", std::nullopt},
      {"exec-cut-table-shifted", table(mark, "1234567"), "json", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.execution);
    auto events = run_in_row(c.execution, {node("set", "setVariable", {{"variableName", "v"},
                                                                      {"variableValue", c.value},
                                                                      {"valueType", c.type}})});
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().message, "流程已完成");
    auto set = std::find_if(events.begin(), events.end(), [](const RpaExecutionEvent& event) {
      return event.kind == "nodeSucceeded" && event.nodeId == std::optional<std::string>("set");
    });
    ASSERT_NE(set, events.end());
    ASSERT_TRUE(set->variables.has_value());
    const Json& shown = set->variables->value.at("v");
    if (!c.message.empty()) {
      EXPECT_EQ(set->message, c.message);
    }
    if (c.shown) {
      EXPECT_EQ(shown, Json(*c.shown));
    }
    if (c.type == "json") {
      // Leading rows whole, masked; the last one cut and marked.
      ASSERT_TRUE(shown.is_array());
      ASSERT_GT(shown.size(), 1u);
      ASSERT_LT(shown.size(), 80u);
      const std::string whole = shown[0].get<std::string>();
      EXPECT_EQ(whole.find(secret), std::string::npos);
      for (std::size_t i = 0; i + 1 < shown.size(); ++i) EXPECT_EQ(shown[i], Json(whole)) << i;
      const std::string last = shown.back().get<std::string>();
      EXPECT_TRUE(last.ends_with("…")) << last;
      EXPECT_EQ(whole.rfind(last.substr(0, last.size() - 3), 0), 0u) << last;
    }
  }

  std::string events;
  for (const auto& event : app_.events().events()) events += event.payload;
  std::string history = json::dump(
      json::encode(ExecutionHistoryIndex::of(app_.app()).list(app_.app(), std::nullopt)));
  EXPECT_NE(events.find(mark), std::string::npos);
  for (std::size_t length = 4; length <= secret.size(); ++length) {
    const std::string prefix = secret.substr(0, length);
    SCOPED_TRACE(prefix);
    EXPECT_EQ(files_holding(prefix), std::vector<std::string>{});
    EXPECT_EQ(events.find(prefix), std::string::npos);
    EXPECT_EQ(history.find(prefix), std::string::npos);
  }
}

// setVariable and jsonStringify take credentials like every text parameter; a script gets the
// secret inside its string literals whatever characters it holds.
TEST_F(CredentialRun, ValueNodesAndScriptsGetTheSecretIntact) {
  const std::string secret = "b\\ack\"sl'a`sh ${x}\nline\u2028sep\u00e9-Tail";
  RpaCredentials::of(app_.app()).set("odd", secret);
  const fs::path texts = outside_.path() / "texts.txt";
  const fs::path quoted = outside_.path() / "quoted.json";
  auto events = run_in_row(
      "exec-values",
      {node("set", "setVariable",
            {{"variableName", "kept"}, {"variableValue", "{{credential:odd}}"},
             {"valueType", "string"}}),
       node("json", "jsonStringify", {{"input", "{{credential:odd}}"}, {"outputVariable", "quoted"}}),
       // In a line comment, a template, double and single quotes.
       node("js", "jsScript",
            {{"script", "// {{credential:odd}}\n"
                        "var t = `{{credential:odd}}`;\n"
                        "vars.got = [\"{{credential:odd}}\", '{{credential:odd}}', t];\n"
                        "vars.got.length"}}),
       node("texts", "writeTextFile",
            {{"path", texts.string()}, {"text", "${kept}|${got[0]}|${got[1]}|${got[2]}"}}),
       node("json-file", "writeTextFile", {{"path", quoted.string()}, {"text", "${quoted}"}})});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message, "流程已完成");
  std::vector<std::string> parts;
  const std::string written = util::read_file(texts);
  for (std::string_view part : util::split(written, '|')) parts.emplace_back(part);
  EXPECT_EQ(parts, std::vector<std::string>(4, secret));
  EXPECT_EQ(json::parse(util::read_file(quoted)), Json(secret));
  // The run's log and events show the placeholder for each of them.
  EXPECT_EQ(files_holding("sep\u00e9-Tail"), std::vector<std::string>{});
  std::string events_text;
  for (const auto& event : app_.events().events()) events_text += event.payload;
  EXPECT_EQ(events_text.find("sep\u00e9-Tail"), std::string::npos);
  EXPECT_NE(events_text.find(R"("kept":"{{credential:odd}}")"), std::string::npos);
}

// A script into which a credential was put never stands on a command line, which every local user
// can read: while a runCommand and a pythonScript node run with one, no process's command line
// holds it, and each node's output shows that its program got it.
TEST_F(CredentialRun, ScriptNodesGetTheSecretOffEveryCommandLine) {
  const std::string secret = "CredSecret-" + std::to_string(::getpid()) + "-q7";
  RpaCredentials::of(app_.app()).set("cr", secret);
  const std::string sleep_argument = "1.2" + std::to_string(::getpid() % 100000);
  const fs::path kept = outside_.path() / "kept.txt";
  std::atomic<bool> running{true};
  std::atomic<int> holding{0}, saw_command{0}, saw_python{0};
  std::thread watch([&] {
    while (running) {
      holding += halcyra::testing::count_processes_holding(secret);
      saw_command += halcyra::testing::count_processes_holding(std::string("sleep\0", 6) + sleep_argument);
      saw_python += halcyra::testing::count_processes(
          [](const std::string& argv) { return argv.find("python3") != std::string::npos &&
                                               argv.size() >= 2 &&
                                               argv.compare(argv.size() - 2, 2, std::string("-\0", 2)) == 0; });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto events = run_in_row(
      "exec-scripts",
      {node("cmd", "runCommand",
            {{"command", "echo \"got {{credential:cr}}\"; sleep " + sleep_argument}, {"outputVariable", "fromShell"}}),
       node("py", "pythonScript",
            {{"script", "import time\nprint('got ' + '{{credential:cr}}', flush=True)\ntime.sleep(1.2)"},
             {"outputVariable", "fromPython"}}),
       node("keep", "writeTextFile", {{"path", kept.string()}, {"text", "${fromShell}|${fromPython}"}})});
  running = false;
  watch.join();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message, "流程已完成");
  EXPECT_EQ(util::read_file(kept), "got " + secret + "|got " + secret);
  EXPECT_GT(saw_command.load(), 0) << "the command was never seen running";
  EXPECT_GT(saw_python.load(), 0) << "the script was never seen running";
  EXPECT_EQ(holding.load(), 0) << "a command line held the secret";
}

}  // namespace
}  // namespace halcyra::rpa
