// Secrets in the forms peers echo them in: a server that shows the Basic authorization built from
// an address's user and password, a server that answers HTML-escaped, SQLite, MariaDB and
// PostgreSQL errors that quote a statement cut inside the secret, and a short credential glued
// into a webhook token. Afterwards no file of the data folder, no event and no history entry
// holds the secret or those forms of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/features/db_client/test_services.hpp"
#include "tests/features/rpa/credential_run_fixture.hpp"
#include "util/base64.hpp"

namespace halcyra::rpa {
namespace {

using db_client::test::service;
using json::Json;
using testing::CredentialRun;
using testing::node;
using testing::TokenRecorder;

std::string repeated(char c, std::size_t times) { return std::string(times, c); }

TEST_F(CredentialRun, FormsPeersEchoShowThePlaceholder) {
  ASSERT_TRUE(db_client::test::services_ready("MYSQL")) << "MariaDB test server not running";
  ASSERT_TRUE(db_client::test::services_ready("POSTGRES")) << "PostgreSQL test server not running";
  auto runtime = std::make_shared<TokenRecorder>();
  RpaTriggerServices::of(app_.app()).install(runtime);
  const std::string mysql = "mysql://" + service("HALCYRA_TEST_MYSQL_USER") + ":" +
                            service("HALCYRA_TEST_MYSQL_PASSWORD") + "@" +
                            service("HALCYRA_TEST_MYSQL_HOST") + ":" +
                            service("HALCYRA_TEST_MYSQL_PORT");
  const std::string postgres = "postgresql://" + service("HALCYRA_TEST_POSTGRES_USER") + ":" +
                               service("HALCYRA_TEST_POSTGRES_PASSWORD") + "@" +
                               service("HALCYRA_TEST_POSTGRES_HOST") + ":" +
                               service("HALCYRA_TEST_POSTGRES_PORT") + "/postgres";
  const std::string authority = base_.substr(std::string("http://").size());
  struct Case {
    std::string execution;
    std::string name, secret;  // the credential
    std::vector<RpaNode> nodes;
    std::vector<std::string> hidden;  // the secret and the forms of it that must not be found
    std::string shown;                // a message of the run holds this, with the placeholder
  };
  const std::string basic = "Zq8Kx-Basic-77";
  const std::string html = "Hq4<pass>&amp7";
  const std::string lite = "Lt5Qw9x-Sqlite-61";
  const std::string maria = "Mb3Rt7y-Maria-52";
  const std::string pg = "Pg2Xc8v-Postgres-43";
  std::vector<Case> cases{
      {"exec-basic", "basic", basic,
       {node("ask", "httpRequest",
             {{"url", "http://hal:{{credential:basic}}@" + authority + "/auth"}, {"method", "GET"},
              {"headers", ""}, {"outputVariable", "resp"}}),
        node("say", "log", {{"message", "${resp.body}"}})},
       {basic, util::base64_encode("hal:" + basic), util::base64_encode(basic)},
       "seen: Basic {{credential:basic}}"},
      {"exec-html", "html", html,
       {node("ask", "httpRequest",
             {{"url", base_ + "/html"}, {"method", "POST"}, {"headers", ""},
              {"body", "{{credential:html}}"}, {"outputVariable", "resp"}}),
        node("say", "log", {{"message", "${resp.body}"}})},
       {html, "Hq4&lt;pass&gt;&amp;amp7"},
       "<p>{{credential:html}}</p>"},
      // SQLite reads "Lt5Qw9x - Sqlite - 61" and names the column it cannot find.
      {"exec-sqlite", "lite", lite,
       {node("q", "sqliteQuery", {{"path", (outside_.path() / "t.db").string()},
                                  {"sql", "SELECT {{credential:lite}}"}})},
       {lite, "Lt5Qw9x"},
       "no such column: {{credential:lite}}"},
      // MariaDB quotes the statement from the error on, cut after 80 characters.
      {"exec-mariadb", "maria", maria,
       {node("q", "mysqlQuery",
             {{"connection", mysql},
              {"sql", "SELEC " + repeated('a', 61) + " {{credential:maria}}"}})},
       {maria, "Mb3Rt7y-M"},
       "{{credential:maria}}...' at line 1"},
      // PostgreSQL shows the line of the error cut to the screen's width.
      {"exec-postgres", "pg", pg,
       {node("q", "postgresExecute",
             {{"connection", postgres},
              {"sql", "SELEC " + repeated('b', 44) + " {{credential:pg}} x"}})},
       {pg, "Pg2Xc8v-P"},
       "bbbb {{credential:pg}}...\n"},
      // Three characters glued into a webhook token.
      {"exec-webhook", "hook", "k9Z",
       {node("arm", "armWebhookTrigger",
             {{"workflowId", "wf-target2"}, {"port", 18124},
              {"token", "abc{{credential:hook}}def"}})},
       {"abck9Zdef"},
       "已启动本机 Webhook：127.0.0.1:18124/rpa/trigger -> wf-target2"},
  };
  std::vector<std::string> hidden;
  for (Case& c : cases) {
    SCOPED_TRACE(c.execution);
    RpaCredentials::of(app_.app()).set(c.name, c.secret);
    auto events = run_in_row(c.execution, std::move(c.nodes));
    std::string messages;
    for (const auto& event : events) messages += event.message + "\n";
    EXPECT_NE(messages.find(c.shown), std::string::npos) << messages;
    for (const std::string& form : c.hidden) hidden.push_back(form);
  }

  // The token armed is the one built; the record keeps the placeholder beside the letters.
  EXPECT_EQ(runtime->tokens, std::vector<std::string>{"abck9Zdef"});
  auto records = rpa_load_triggers(app_.app());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].token, "abc{{credential:hook}}def");
  EXPECT_EQ(rpa_trigger_resolved(app_.app(), records[0]).token, "abck9Zdef");
  EXPECT_EQ(util::read_file(app_.data_dir() / "rpa" / "triggers.json").find("k9Z"),
            std::string::npos);

  const std::string events = events_text();
  const std::string history = history_text();
  for (const std::string& form : hidden) {
    SCOPED_TRACE(form);
    EXPECT_EQ(files_holding(form), std::vector<std::string>{});
    EXPECT_EQ(events.find(form), std::string::npos);
    EXPECT_EQ(history.find(form), std::string::npos);
  }
}

}  // namespace
}  // namespace halcyra::rpa
