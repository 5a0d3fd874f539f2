// The connection book, the credential cache, database users, saved queries and history.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <vector>

#include "db/database.hpp"
#include "features/db_client/credentials.hpp"
#include "tests/features/db_client/db_client_fixture.hpp"
#include "tests/support/failing_allocations.hpp"

namespace halcyra::db_client {
namespace {

using test::DbClientApp;

json::Json mysql_form(const std::string& name) {
  return {{"name", name}, {"type", "mysql"}, {"host", "127.0.0.1"}, {"username", "root"}};
}

TEST(ConnectionBook, CreateListLookupAndCharsets) {
  DbClientApp t;
  EXPECT_EQ(json::dump(t.call("db_client_list_connections")), R"({"success":true,"data":[]})");
  EXPECT_EQ(json::dump(t.data("db_client_list_charsets")),
            R"([{"id":6,"name":"big5","description":"Big5 Traditional Chinese"},)"
            R"({"id":5,"name":"gb2312","description":"GB2312 Simplified Chinese"},)"
            R"({"id":4,"name":"gbk","description":"GBK Simplified Chinese"},)"
            R"({"id":3,"name":"latin1","description":"cp1252 West European"},)"
            R"({"id":2,"name":"utf8","description":"UTF-8 Unicode"},)"
            R"({"id":1,"name":"utf8mb4","description":"UTF-8 Unicode"}])");

  json::Json form = mysql_form("  local  ");
  form["port"] = 0;
  form["save_password"] = true;
  form["password"] = "  plain-secret-pw  ";
  form["charset_id"] = 1;
  form["connection_timeout"] = 0;
  json::Json created = t.data("db_client_create_connection", {{"payload", form}});
  std::vector<std::string> keys;
  for (auto it = created.begin(); it != created.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "name",
                                            "type",
                                            "host",
                                            "port",
                                            "username",
                                            "password",
                                            "save_password",
                                            "charset_id",
                                            "keepalive_interval",
                                            "connection_timeout",
                                            "read_timeout",
                                            "write_timeout",
                                            "remarks",
                                            "created_at",
                                            "updated_at",
                                            "mysql_ssl_mode",
                                            "mysql_ssl_ca",
                                            "mysql_ssl_client_cert",
                                            "mysql_ssl_private_key",
                                            "charset"}));
  EXPECT_EQ(created["name"], "local");
  EXPECT_EQ(created["port"], nullptr);
  EXPECT_EQ(created["password"], nullptr);
  EXPECT_EQ(created["save_password"], true);
  EXPECT_EQ(created["connection_timeout"], 0);
  EXPECT_EQ(created["read_timeout"], 30);
  EXPECT_EQ(created["mysql_ssl_mode"], "disabled");
  EXPECT_EQ(created["charset"], "utf8mb4");
  std::int64_t id = created["id"];

  // The password is kept protected at rest and comes back trimmed in memory only.
  auto stored = db::with_database([&](db::Connection& db) {
    return db.query_value<std::string>("SELECT password FROM connections WHERE id = ?1", id);
  });
  EXPECT_EQ(stored.rfind("enc:v1:", 0), 0u);
  EXPECT_EQ(stored.find("plain-secret"), std::string::npos);
  auto& secrets = DbSecretStore::of(t.app.app());
  auto& cache = DbCredentialState::of(t.app.app());
  EXPECT_EQ(db_client_resolve_password(secrets, cache, id)["password"], "plain-secret-pw");

  json::Json listed = t.data("db_client_list_connections");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["password"], nullptr);
  EXPECT_FALSE(listed[0].contains("charset"));
  EXPECT_EQ(t.data("db_client_get_connection_by_id", {{"connectionId", id}})["password"], nullptr);
  EXPECT_EQ(t.data("db_client_get_connection_by_id", {{"connectionId", 999}}), nullptr);

  // A second connection with the same update time lists first by its higher id.
  std::int64_t second = t.create(mysql_form("second"));
  listed = t.data("db_client_list_connections");
  EXPECT_EQ(listed[0]["id"], second);

  EXPECT_EQ(t.error("db_client_create_connection", {{"payload", mysql_form("local")}}),
            "UNIQUE constraint failed: connections.name");
  EXPECT_EQ(t.error("db_client_create_connection", {{"payload", {{"name", " "}, {"type", ""}}}}),
            "Connection Name 不能为空");
  EXPECT_EQ(t.error("db_client_create_connection", {{"payload", {{"name", "x"}}}}),
            "数据库类型不能为空");
  EXPECT_EQ(
      t.error("db_client_create_connection", {{"payload", {{"name", "x"}, {"type", "MySQL"}}}}),
      "CHECK constraint failed: type IN ('mysql', 'postgresql', 'sqlite', 'redis')");

  // Ids must be integers.
  auto rejected = t.app.invoke("db_client_get_connection_by_id", {{"connectionId", "5"}});
  EXPECT_FALSE(rejected.ok);
  EXPECT_NE(rejected.error.find("connectionId"), std::string::npos);
  EXPECT_FALSE(t.app.invoke("db_client_get_connection_by_id", {{"connectionId", 5.5}}).ok);
}

// A connection form's member of another type than its field's refuses the call with the
// member's key, as the argument reader refuses a top-level argument, before anything is saved
// or tried: create saves nothing, update leaves the connection as it was, test reaches no server.
TEST(ConnectionBook, WrongTypedFormMembersAreRefusedAndNothingIsSaved) {
  DbClientApp t;
  json::Json kept = mysql_form("kept");
  kept["port"] = 3307;
  kept["connection_timeout"] = 9;
  kept["save_password"] = true;
  kept["password"] = "pw";
  const std::int64_t id = t.create(kept);
  const json::Json before = t.data("db_client_get_connection_by_id", {{"connectionId", id}});
  const std::string integer = "expected an integer, or its decimal digits as text";
  struct Case {
    const char* key;
    json::Json value;
    std::string cause;
    bool probed;  // a member the connection test reads
  };
  const Case cases[] = {
      {"port", "3306x", R"(`port`: invalid value: string "3306x", )" + integer, true},
      {"port", 3306.5, "`port`: invalid type: floating point `3306.5`, " + integer, true},
      {"port", true, "`port`: invalid type: boolean `true`, " + integer, true},
      {"username", json::Json::array({"root"}),
       "`username`: invalid type: sequence, expected a string", true},
      {"connection_timeout", "abc",
       R"(`connection_timeout`: invalid value: string "abc", )" + integer, true},
      {"read_timeout", json::Json(std::uint64_t{18446744073709551615u}),
       "`read_timeout`: invalid value: integer `18446744073709551615`, expected i64", true},
      {"save_password", "yes", R"(`save_password`: invalid type: string "yes", expected a boolean)",
       false},
      {"name", 7, "`name`: invalid type: integer `7`, expected a string", false},
      {"type", json::Json::object(), "`type`: invalid type: map, expected a string", true},
      {"charset_id", "utf8mb4", R"(`charset_id`: invalid value: string "utf8mb4", )" + integer,
       false},
      {"remarks", 1, "`remarks`: invalid type: integer `1`, expected a string", false},
      {"mysql_ssl_mode", false,
       "`mysql_ssl_mode`: invalid type: boolean `false`, expected a string", true},
  };
  auto refusal = [&](const std::string& command, json::Json args) {
    auto answer = t.app.invoke(command, args);
    EXPECT_FALSE(answer.ok) << command << " answered " << answer.dump();
    return answer.error;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    json::Json form = mysql_form("new");
    form[c.key] = c.value;
    const std::string cause = ": " + c.cause;
    EXPECT_EQ(refusal("db_client_create_connection", {{"payload", form}}),
              "invalid args `payload` for command `db_client_create_connection`" + cause);
    EXPECT_EQ(refusal("db_client_update_connection", {{"connectionId", id}, {"payload", form}}),
              "invalid args `payload` for command `db_client_update_connection`" + cause);
    if (c.probed) {
      EXPECT_EQ(refusal("db_client_test_connection", {{"payload", form}}),
                "invalid args `payload` for command `db_client_test_connection`" + cause);
    }
  }
  // A payload that is no form at all, as the front end's text gives it.
  for (const char* payload : {R"("oops")", "7", "[1]", "true", "null"}) {
    SCOPED_TRACE(payload);
    const std::string text =
        std::string(R"({"connectionId":)") + std::to_string(id) + R"(,"payload":)" + payload + "}";
    for (const char* command : {"db_client_create_connection", "db_client_update_connection"}) {
      auto answer = t.app.invoke_raw(command, text);
      EXPECT_FALSE(answer.ok) << command << " answered " << answer.dump();
      EXPECT_NE(answer.error.find("invalid args `payload` for command `" + std::string(command) +
                                  "`: invalid type: "),
                std::string::npos)
          << answer.error;
    }
    // A test stores nothing: a payload that is no form is a test of no type.
    auto tested = t.app.invoke_raw("db_client_test_connection", text);
    ASSERT_TRUE(tested.ok) << tested.dump();
    EXPECT_EQ(json::dump(tested.value),
              R"({"success":false,"error":"不支持的数据库类型：；当前支持 SQLite / MySQL / )"
              R"(PostgreSQL / Redis"})");
  }
  EXPECT_EQ(t.data("db_client_list_connections").size(), 1u);
  EXPECT_EQ(t.data("db_client_get_connection_by_id", {{"connectionId", id}}), before);
  auto& secrets = DbSecretStore::of(t.app.app());
  auto& cache = DbCredentialState::of(t.app.app());
  EXPECT_EQ(db_client_resolve_password(secrets, cache, id)["password"], "pw");
}

// The shapes a form's fields keep working in: an integer as a JSON number or as the digits a
// text field holds (stored as the number), an empty text field or null as absent, an unknown key
// ignored; `port` outside 1 to 65535 is still stored as none.
TEST(ConnectionBook, WellFormedFormsAreSavedInEveryShapeTheFieldsTake) {
  DbClientApp t;
  struct Case {
    const char* key;
    json::Json value;
    const char* column;
    json::Json stored;
  };
  const Case cases[] = {
      {"port", 3306, "port", 3306},
      {"port", "3306", "port", 3306},
      {"port", " 5432 ", "port", 5432},
      {"port", "", "port", nullptr},
      {"port", nullptr, "port", nullptr},
      {"port", 0, "port", nullptr},
      {"port", "70000", "port", nullptr},
      {"connection_timeout", "60", "connection_timeout", 60},
      {"connection_timeout", -5, "connection_timeout", -5},
      {"connection_timeout", "", "connection_timeout", 30},
      {"read_timeout", nullptr, "read_timeout", 30},
      {"charset_id", "2", "charset", "utf8"},
      {"charset_id", nullptr, "charset_id", nullptr},
      {"save_password", nullptr, "save_password", false},
      {"username", nullptr, "username", nullptr},
      {"remarks", "", "remarks", ""},
      {"charset", "latin1", "charset", nullptr},  // the record's name of it, not read
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + json::dump(c.value));
    json::Json form = mysql_form("c");
    form["name"] = "c" + std::to_string(n++);
    form[c.key] = c.value;
    json::Json created = t.data("db_client_create_connection", {{"payload", form}});
    ASSERT_TRUE(created.is_object()) << json::dump(created);
    EXPECT_EQ(created[c.column], c.stored);
    // Update reads the same shapes; its absent timeouts keep the stored value.
    json::Json again = mysql_form(created["name"].get<std::string>());
    again["connection_timeout"] = 11;
    const std::int64_t id = created["id"];
    t.data("db_client_update_connection", {{"connectionId", id}, {"payload", again}});
    again[c.key] = c.value;
    json::Json updated =
        t.data("db_client_update_connection", {{"connectionId", id}, {"payload", again}});
    const bool kept = std::string(c.column) == "connection_timeout" && c.value == "";
    EXPECT_EQ(updated[c.column], kept ? json::Json(11) : c.stored);
  }
  EXPECT_EQ(t.data("db_client_list_connections").size(), std::size(cases));
}

TEST(ConnectionBook, UpdateKeepsOrClearsMembersAndDropsTheCachedPassword) {
  DbClientApp t;
  json::Json form = mysql_form("a");
  form["save_password"] = true;
  form["password"] = "pw";
  form["connection_timeout"] = 7;
  std::int64_t id = t.create(form);
  auto& secrets = DbSecretStore::of(t.app.app());
  auto& cache = DbCredentialState::of(t.app.app());

  EXPECT_EQ(json::dump(t.call("db_client_set_connection_credential",
                              {{"connectionId", id}, {"password", "typed"}})),
            R"({"success":true,"data":{"success":true}})");
  EXPECT_EQ(t.data("db_client_has_connection_credential", {{"connectionId", id}}), true);
  // A cached password wins over the saved one.
  EXPECT_EQ(db_client_resolve_password(secrets, cache, id)["password"], "typed");

  json::Json updated = t.data("db_client_update_connection",
                              {{"connectionId", id}, {"payload", json::Json::object()}});
  EXPECT_EQ(updated["name"], "a");
  EXPECT_EQ(updated["host"], nullptr);
  EXPECT_EQ(updated["username"], nullptr);
  EXPECT_EQ(updated["connection_timeout"], 7);
  EXPECT_EQ(updated["save_password"], true);
  EXPECT_EQ(t.data("db_client_has_connection_credential", {{"connectionId", id}}), false);
  EXPECT_EQ(db_client_resolve_password(secrets, cache, id)["password"], "pw");

  t.data("db_client_update_connection",
         {{"connectionId", id}, {"payload", {{"save_password", false}, {"name", ""}}}});
  json::Json record = t.data("db_client_get_connection_by_id", {{"connectionId", id}});
  EXPECT_EQ(record["name"], "");
  try {
    db_client_resolve_password(secrets, cache, id);
    ADD_FAILURE();
  } catch (const util::Error& e) {
    EXPECT_EQ(std::string(e.what()), "CREDENTIAL_REQUIRED:" + std::to_string(id));
  }
  // The empty text typed for the process counts as a password.
  t.call("db_client_set_connection_credential", {{"connectionId", id}, {"password", ""}});
  EXPECT_EQ(db_client_resolve_password(secrets, cache, id)["password"], "");

  EXPECT_EQ(t.error("db_client_update_connection",
                    {{"connectionId", 999}, {"payload", json::Json::object()}}),
            "Connection not found");
  EXPECT_EQ(json::dump(t.call("db_client_clear_connection_credential", {{"connectionId", 42}})),
            R"({"success":true,"data":{"success":true}})");

  cache.poison_for_test();
  EXPECT_EQ(json::dump(t.call("db_client_has_connection_credential", {{"connectionId", id}})),
            R"({"success":false,"error":"凭据缓存不可用"})");
}

// An allocation that failed while a call held the main database (memory short) fails that call
// alone: every database-client command answers afterwards as it did before, reading and writing.
TEST(ConnectionBook, EveryCommandAnswersAfterAnAllocationFailedUnderTheStoresLock) {
  using halcyra::testing::FailingAllocations;
  struct Failure {
    const char* name;
    std::function<void(db::Connection&)> work;
  };
  const Failure failures[] = {
      {"std::bad_alloc under the lock", [](db::Connection&) { throw std::bad_alloc(); }},
      {"every allocation failing in a half-done write",
       [](db::Connection& db) {
         db.execute_batch("BEGIN");
         db.execute("DELETE FROM saved_queries");
         FailingAllocations fail(0);
         db.execute("INSERT INTO query_history(connection_id, sql_text) VALUES (?1, ?2)", 1,
                    std::string(64, 'x'));
       }},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.name);
    DbClientApp t;
    const std::int64_t id = t.create(mysql_form("kept"));
    t.data("db_client_save_query",
           {{"connectionId", id}, {"dbName", "d"}, {"name", "q"}, {"sqlText", "SELECT 1"}});
    t.data("db_client_set_connection_credential", {{"connectionId", id}, {"password", "pw"}});
    const std::vector<std::pair<std::string, json::Json>> reads = {
        {"db_client_list_connections", json::Json::object()},
        {"db_client_get_connection_by_id", {{"connectionId", id}}},
        {"db_client_list_charsets", json::Json::object()},
        {"db_client_list_saved_queries", {{"connectionId", id}, {"dbName", "d"}}},
        {"db_client_list_query_history", {{"connectionId", id}}},
        {"db_client_list_db_users", {{"connectionId", id}}},
        {"db_client_list_backups", {{"connectionId", id}, {"dbName", "d"}}},
        {"db_client_has_connection_credential", {{"connectionId", id}}},
    };
    auto answers = [&] {
      std::vector<std::string> out;
      for (const auto& [name, args] : reads) out.push_back(name + " " + json::dump(t.call(name, args)));
      return out;
    };
    const std::vector<std::string> before = answers();

    EXPECT_ANY_THROW(db::with_database(failure.work));
    EXPECT_FALSE(db::database().is_poisoned());
    for (int later = 0; later < 2; ++later) EXPECT_EQ(answers(), before);
    // Writes work too.
    t.data("db_client_save_query",
           {{"connectionId", id}, {"dbName", "d"}, {"name", "q2"}, {"sqlText", "SELECT 2"}});
    EXPECT_EQ(t.data("db_client_list_saved_queries", {{"connectionId", id}, {"dbName", "d"}}).size(),
              2u);
    t.create(mysql_form("another"));
    EXPECT_EQ(t.data("db_client_list_connections").size(), 2u);
  }
}

// A delete never takes the user's history, saved queries or backups along: while any names the
// connection the delete is refused with SQLite's own text and every row stays; database users go.
TEST(ConnectionBook, DeleteRefusedWhileHistorySavedQueriesOrBackupsNameIt) {
  struct Case {
    const char* name;
    bool history;
    bool saved;
    bool backup;
  };
  const Case cases[] = {
      {"saved queries", false, true, false}, {"history", true, false, false},
      {"both", true, true, false},           {"backup", false, false, true},
      {"neither", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DbClientApp t;
    std::int64_t id = t.create(mysql_form("doomed"));
    std::int64_t other = t.create(mysql_form("kept"));
    db::with_database([&](db::Connection& db) {
      if (c.history)
        db.execute("INSERT INTO query_history(connection_id, sql_text) VALUES (?1, 'SELECT 1')",
                   id);
      db.execute("INSERT INTO query_history(connection_id, sql_text) VALUES (?1, 'SELECT 2')",
                 other);
      if (c.backup)
        db.execute(
            "INSERT INTO backups(connection_id, db_name, backup_name, file_path) "
            "VALUES (?1, 'd', 'b', '/tmp/b.sql')",
            id);
      return 0;
    });
    if (c.saved)
      t.data("db_client_save_query",
             {{"connectionId", id}, {"dbName", "d"}, {"name", "q"}, {"sqlText", "SELECT 1"}});
    t.data("db_client_create_db_user",
           {{"connectionId", id}, {"username", "u"}, {"password", nullptr}, {"isAdmin", false}});

    json::Json reply = t.call("db_client_delete_connection", {{"connectionId", id}});
    bool refused = c.history || c.saved || c.backup;
    if (refused) {
      EXPECT_EQ(json::dump(reply), R"({"success":false,"error":"FOREIGN KEY constraint failed"})");
      EXPECT_NE(t.data("db_client_get_connection_by_id", {{"connectionId", id}}), nullptr);
      EXPECT_EQ(t.data("db_client_list_db_users", {{"connectionId", id}}).size(), 1u);
    } else {
      EXPECT_EQ(json::dump(reply), R"({"success":true,"data":{"success":true}})");
      EXPECT_EQ(t.data("db_client_get_connection_by_id", {{"connectionId", id}}), nullptr);
      EXPECT_EQ(t.data("db_client_list_db_users", {{"connectionId", id}}).size(), 0u);
    }
    EXPECT_EQ(t.history(id).size(), c.history ? 1u : 0u);
    EXPECT_EQ(t.history(other).size(), 1u);
    EXPECT_EQ(t.data("db_client_list_saved_queries", {{"connectionId", id}, {"dbName", "d"}}).size(),
              c.saved ? 1u : 0u);
    std::int64_t backups = db::with_database([&](db::Connection& db) {
      return db.query_value<std::int64_t>("SELECT COUNT(*) FROM backups WHERE connection_id = ?1",
                                          id);
    });
    EXPECT_EQ(backups, c.backup ? 1 : 0);
  }
}

TEST(ConnectionBook, DeleteDropsCredentialAndUnknownIdSucceeds) {
  DbClientApp t;
  std::int64_t id = t.create(mysql_form("doomed"));
  t.call("db_client_set_connection_credential", {{"connectionId", id}, {"password", "x"}});
  EXPECT_EQ(json::dump(t.call("db_client_delete_connection", {{"connectionId", id}})),
            R"({"success":true,"data":{"success":true}})");
  EXPECT_EQ(t.data("db_client_has_connection_credential", {{"connectionId", id}}), false);
  EXPECT_EQ(json::dump(t.call("db_client_delete_connection", {{"connectionId", 12345}})),
            R"({"success":true,"data":{"success":true}})");
}

TEST(DatabaseUsers, ListCreateUpdateDelete) {
  DbClientApp t;
  std::int64_t id = t.create(mysql_form("c"));
  for (const char* name : {"bob", "Bob", "9lives"})
    t.data("db_client_create_db_user",
           {{"connectionId", id}, {"username", name}, {"password", " pw "}, {"isAdmin", true}});
  json::Json users = t.data("db_client_list_db_users", {{"connectionId", id}});
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0]["username"], "9lives");
  EXPECT_EQ(users[1]["username"], "Bob");
  EXPECT_EQ(users[0]["password"], " pw ");
  EXPECT_EQ(users[0]["is_admin"], 1);

  json::Json made = t.data("db_client_create_db_user",
                           {{"connectionId", id}, {"username", "  eve "}, {"isAdmin", false}});
  EXPECT_EQ(made["username"], "eve");
  EXPECT_EQ(made["password"], nullptr);
  EXPECT_EQ(made["is_admin"], 0);
  EXPECT_EQ(t.error("db_client_create_db_user",
                    {{"connectionId", id}, {"username", "   "}, {"isAdmin", false}}),
            "username 不能为空");
  EXPECT_EQ(t.error("db_client_create_db_user",
                    {{"connectionId", id}, {"username", "bob"}, {"isAdmin", false}}),
            "UNIQUE constraint failed: db_users.connection_id, db_users.username");
  EXPECT_EQ(t.error("db_client_create_db_user",
                    {{"connectionId", 999}, {"username", "x"}, {"isAdmin", false}}),
            "FOREIGN KEY constraint failed");

  json::Json changed = t.data("db_client_update_db_user", {{"userId", users[0]["id"]},
                                                           {"username", "nine"},
                                                           {"password", nullptr},
                                                           {"isAdmin", false}});
  EXPECT_EQ(changed["username"], "nine");
  EXPECT_EQ(changed["password"], nullptr);
  EXPECT_EQ(
      t.error("db_client_update_db_user", {{"userId", 999}, {"username", "x"}, {"isAdmin", false}}),
      "User not found");
  EXPECT_EQ(json::dump(t.call("db_client_delete_db_user", {{"userId", changed["id"]}})),
            R"({"success":true,"data":{"success":true}})");
  EXPECT_EQ(t.error("db_client_delete_db_user", {{"userId", changed["id"]}}), "User not found");
  EXPECT_EQ(t.data("db_client_list_db_users", {{"connectionId", 777}}), json::Json::array());
}

TEST(SavedQueriesAndHistory, SaveOverwriteListDeleteAndHistoryLimits) {
  DbClientApp t;
  std::int64_t id = t.create(mysql_form("c"));
  auto save = [&](const std::string& db, const std::string& name, const std::string& sql) {
    return t.call("db_client_save_query",
                  {{"connectionId", id}, {"dbName", db}, {"name", name}, {"sqlText", sql}});
  };
  EXPECT_EQ(save("", "", "x")["error"], "缺少数据库名称");
  EXPECT_EQ(save("d", "  ", "x")["error"], "名称不能为空");
  EXPECT_EQ(save("d", "n", " \n")["error"], "SQL 不能为空");
  json::Json first = save("d", "n", " SELECT 1\n")["data"];
  EXPECT_EQ(first["sql_text"], " SELECT 1\n");
  json::Json second = save("d", " n", "SELECT 2")["data"];
  json::Json again = save("d", "n", "SELECT 3")["data"];
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(again["created_at"], first["created_at"]);
  EXPECT_EQ(again["sql_text"], "SELECT 3");
  save("other", "n", "SELECT 4");
  json::Json listed =
      t.data("db_client_list_saved_queries", {{"connectionId", id}, {"dbName", "d"}});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], second["id"]);  // same second: larger id first
  EXPECT_EQ(save("d", "n", "x")["success"], true);
  EXPECT_EQ(
      t.call("db_client_save_query",
             {{"connectionId", 999}, {"dbName", "d"}, {"name", "n"}, {"sqlText", "x"}})["error"],
      "FOREIGN KEY constraint failed");
  EXPECT_EQ(json::dump(t.call("db_client_delete_saved_query", {{"id", 424242}})),
            R"({"success":true,"data":{"success":true}})");

  db::with_database([&](db::Connection& db) {
    for (int i = 0; i < 250; ++i)
      db.execute(
          "INSERT INTO query_history(connection_id, db_name, sql_text, success) "
          "VALUES (?1, NULL, ?2, ?3)",
          id, "SELECT " + std::to_string(i), i % 3);
    return 0;
  });
  auto count = [&](json::Json limit) {
    return t.data("db_client_list_query_history", {{"connectionId", id}, {"limit", limit}}).size();
  };
  EXPECT_EQ(count(nullptr), 50u);
  EXPECT_EQ(count(0), 1u);
  EXPECT_EQ(count(-3), 1u);
  EXPECT_EQ(count(2), 2u);
  EXPECT_EQ(count(1000), 200u);
  json::Json newest = t.history(id)[0];
  EXPECT_EQ(newest["sql_text"], "SELECT 249");
  EXPECT_EQ(newest["success"], false);
  EXPECT_EQ(newest["db_name"], nullptr);
  EXPECT_EQ(t.history(id)[1]["success"], true);  // stored 2
  EXPECT_EQ(json::dump(t.call("db_client_clear_query_history", {{"connectionId", id}})),
            R"({"success":true,"data":{"success":true}})");
  EXPECT_EQ(t.history(id).size(), 0u);
}

TEST(CommandFrame, WithoutTheMainDatabaseEveryCommandAnswersAnEnvelope) {
  halcyra::testing::TestApp t(false);
  for (const char* name : {"db_client_list_connections", "db_client_list_charsets"}) {
    auto reply = t.invoke(name);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value["success"], false);
    EXPECT_NE(reply.value["error"].get<std::string>().find("Database not initialized"),
              std::string::npos);
  }
  auto objects = t.invoke("db_client_get_db_objects", {{"connectionId", 1}, {"dbName", "x"}});
  ASSERT_TRUE(objects.ok);
  EXPECT_NE(objects.value["error"].get<std::string>().find("Database not initialized"),
            std::string::npos);
}

}  // namespace
}  // namespace halcyra::db_client
