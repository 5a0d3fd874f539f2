// One stored credential used all through a workflow run (typed into a page, an AES password, a
// Redis connection's password, SQL text on a SQLite file, an HTTP address, header and body, a
// log message): each node gets the secret, and nothing the run leaves behind (the files of the
// data folder, the events, the history) holds its bytes, in UTF-8 or UTF-16.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "features/rpa/credentials.hpp"
#include "features/rpa/execution_log.hpp"
#include "features/rpa/nodes_aes.hpp"
#include "features/rpa/runner.hpp"
#include "features/rpa/web_scripts.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/features/browser_cdp/support/browser_process.hpp"
#include "tests/features/db_client/test_services.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"
#include "tests/support/core_support.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {
namespace {

namespace fs = std::filesystem;
using db_client::test::service;
using json::Json;
using testing::edge;
using testing::node;

std::string utf16(const std::string& ascii, bool big_endian) {
  std::string out;
  for (char c : ascii) {
    if (big_endian) out += '\0';
    out += c;
    if (!big_endian) out += '\0';
  }
  return out;
}

class CredentialRun : public ::testing::Test {
 protected:
  CredentialRun() {
    app_.app().state_or_make<RpaCredentials>(
        app_.app(), make_file_credential_backend(app_.data_dir() / "rpa-secrets.json",
                                                 app_.data_dir() / "rpa-secret.key"));
    server_.on().Get("/form", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body><input id='pw'></body></html>", "text/html");
    });
    // Answers with what it received, as a server that echoes a request does.
    server_.on().Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      Json got = {{"query", req.get_param_value("t")},
                  {"header", req.get_header_value("X-Token")},
                  {"body", req.body}};
      {
        std::lock_guard lock(mutex_);
        received_ = got;
      }
      res.set_content(json::dump(got), "application/json");
    });
    base_ = server_.start();
  }
  ~CredentialRun() override {
    halcyra::testing::stop_browsers(kRpaHeadlessPort,
                                    app_.data_dir() / "rpa" / "rpa-browser-profile-headless");
  }

  // Runs start -> the nodes in a row -> end as an execution of its own; its log's events.
  std::vector<RpaExecutionEvent> run_in_row(const std::string& execution, std::vector<RpaNode> nodes,
                                            bool headless = false) {
    RpaWorkflow wf;
    wf.id = "wf-" + execution;
    wf.name = execution;
    wf.nodes.push_back(node("s", "start"));
    for (RpaNode& each : nodes) wf.nodes.push_back(std::move(each));
    wf.nodes.push_back(node("e", "end"));
    for (std::size_t i = 0; i + 1 < wf.nodes.size(); ++i)
      wf.edges.push_back(edge(wf.nodes[i].id, wf.nodes[i + 1].id));
    RpaRunRequest request;
    request.workflow = std::move(wf);
    request.headless = headless;
    rpa_execution_task(app_.app(), execution, std::move(request), std::stop_token());
    return rpa_get_execution_log(app_.app(), execution);
  }
  // Every file under the data folder whose bytes hold the text in UTF-8 or UTF-16.
  std::vector<std::string> files_holding(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(app_.data_dir())) {
      if (!entry.is_regular_file()) continue;
      std::string bytes = util::read_file(entry.path());
      for (const std::string& form : {text, utf16(text, false), utf16(text, true)})
        if (bytes.find(form) != std::string::npos) found.push_back(entry.path().string());
    }
    return found;
  }

  halcyra::testing::FreshApp app_;
  halcyra::testing::FakeService server_;
  halcyra::testing::TempDir outside_;
  std::string base_;
  std::mutex mutex_;
  Json received_;
};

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

}  // namespace
}  // namespace halcyra::rpa
