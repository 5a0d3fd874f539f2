// MySQL (MariaDB), PostgreSQL and Redis servers started by scripts/test-services.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/features/db_client/db_client_fixture.hpp"
#include "tests/features/db_client/test_services.hpp"
#include "tests/support/declared_form.hpp"
#include "features/db_client/commands.hpp"

namespace halcyra::db_client {
namespace {

using test::DbClientApp;
using test::service;

std::string unique(const std::string& base) {
  return base + "_" + std::to_string(getpid());
}

json::Json server_form(const char* prefix, const std::string& type) {
  std::string p = std::string("HALCYRA_TEST_") + prefix + "_";
  json::Json form = {{"name", unique(type)},
                     {"type", type},
                     {"host", service(p + "HOST")},
                     {"port", std::stoi(service(p + "PORT"))},
                     {"connection_timeout", 5}};
  if (type != "redis") form["username"] = service(p + "USER");
  form["password"] = service(p + "PASSWORD");
  return form;
}

std::int64_t saved(DbClientApp& t, json::Json form) {
  form["save_password"] = true;
  return t.create(form);
}

std::vector<std::string> names(const json::Json& entries, const char* key = "name") {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e[key]);
  return out;
}

// ---- MySQL -------------------------------------------------------------------------------

struct Mysql : ::testing::Test {
  DbClientApp t;
  std::string db = unique("hal_db");
  std::int64_t id = 0;
  void SetUp() override {
    ASSERT_TRUE(test::services_ready("MYSQL")) << "MariaDB test server not running";
    id = saved(t, server_form("MYSQL", "mysql"));
    json::Json made =
        t.run(id, "DROP DATABASE IF EXISTS `" + db + "`; CREATE DATABASE `" + db + "`");
    ASSERT_EQ(made["success"], true) << json::dump(made);
  }
  void TearDown() override { t.run(id, "DROP DATABASE IF EXISTS `" + db + "`"); }
};

TEST_F(Mysql, TestConnectionTlsModesAndCredentials) {
  json::Json form = server_form("MYSQL", "mysql");
  EXPECT_EQ(json::dump(t.call("db_client_test_connection", {{"payload", form}})),
            R"({"success":true,"data":{"success":true}})");
  struct Case {
    std::string mode, host;
    bool with_ca;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"required", "127.0.0.1", false, true, ""},
      {"verify-ca", "127.0.0.1", true, true, ""},
      {"verify-identity", "localhost", true, true, ""},
      {"verify-identity", "127.0.0.1", true, false, ""},
      {"verify-identity", "127.0.0.1", false, false, "MySQL verify-identity 模式必须选择 CA 证书"},
      {"Disabled", "127.0.0.1", false, false, "无效的 MySQL SSL 模式：Disabled"},
      {"", "127.0.0.1", false, false, "无效的 MySQL SSL 模式："},
      // The server offers TLS with a certificate the system does not trust: "preferred"
      // must not go on in the clear.
      {"preferred", "127.0.0.1", false, false, ""},
      {"preferred", "localhost", true, true, ""},
  };
  for (const auto& c : cases) {
    json::Json payload = form;
    payload["mysql_ssl_mode"] = c.mode;
    payload["host"] = c.host;
    if (c.with_ca) payload["mysql_ssl_ca"] = service("HALCYRA_TEST_MYSQL_CA");
    json::Json reply = t.call("db_client_test_connection", {{"payload", payload}});
    EXPECT_EQ(reply["success"], c.ok) << c.mode << " " << c.host << ": " << json::dump(reply);
    if (!c.error.empty()) {
      EXPECT_EQ(reply["error"], c.error);
    }
  }
  // verify-ca checks the chain: a CA file that did not sign the server's certificate fails.
  json::Json other_ca = form;
  other_ca["mysql_ssl_mode"] = "verify-ca";
  other_ca["mysql_ssl_ca"] =
      (std::filesystem::path(service("HALCYRA_TEST_MYSQL_CA")).parent_path() / "server.pem")
          .string();
  EXPECT_EQ(t.call("db_client_test_connection", {{"payload", other_ca}})["success"], false);

  json::Json identity = form;
  identity["mysql_ssl_mode"] = "verify-ca";
  identity["mysql_ssl_ca"] = service("HALCYRA_TEST_MYSQL_CA");
  identity["mysql_ssl_client_cert"] = "/tmp/c.pem";
  EXPECT_EQ(t.error("db_client_test_connection", {{"payload", identity}}),
            "MySQL 客户端证书和私钥必须同时配置");
  json::Json wrong = form;
  wrong["password"] = "nope";
  EXPECT_NE(t.error("db_client_test_connection", {{"payload", wrong}}).find("Access denied"),
            std::string::npos);

  // "required" really encrypts.
  json::Json tls = form;
  tls["name"] = unique("tls");
  tls["mysql_ssl_mode"] = "required";
  std::int64_t tls_id = saved(t, tls);
  json::Json cipher = t.run(tls_id, "SHOW SESSION STATUS LIKE 'Ssl_cipher'");
  ASSERT_EQ(cipher["success"], true) << json::dump(cipher);
  EXPECT_NE(cipher["data"]["rows"][0]["Value"], "") << json::dump(cipher);

  // A statement whose answer takes longer than the read time-out fails.
  json::Json slow = form;
  slow["name"] = unique("slow");
  slow["read_timeout"] = 1;
  std::int64_t slow_id = saved(t, slow);
  json::Json timed_out = t.run(slow_id, "SELECT SLEEP(3)");
  EXPECT_EQ(timed_out["success"], false) << json::dump(timed_out);

  // The connection's character set is set right after the login.
  json::Json latin = form;
  latin["name"] = unique("latin1");
  latin["charset_id"] = 3;
  std::int64_t latin_id = saved(t, latin);
  EXPECT_EQ(json::dump(t.run(latin_id, "SELECT @@character_set_client AS c")["data"]["rows"]),
            R"([{"c":"latin1"}])");

  // A connection without a saved password asks for one, then uses the typed one.
  json::Json unsaved = form;
  unsaved["name"] = unique("unsaved");
  unsaved.erase("password");
  std::int64_t asks = t.create(unsaved);
  EXPECT_EQ(t.error("db_client_get_databases", {{"connectionId", asks}}),
            "CREDENTIAL_REQUIRED:" + std::to_string(asks));
  t.call("db_client_set_connection_credential",
         {{"connectionId", asks}, {"password", service("HALCYRA_TEST_MYSQL_PASSWORD")}});
  json::Json databases = t.data("db_client_get_databases", {{"connectionId", asks}});
  EXPECT_NE(std::find(databases.begin(), databases.end(), "information_schema"), databases.end());
  EXPECT_NE(std::find(databases.begin(), databases.end(), db), databases.end());
}

// A form whose port and time-out are the digits of a text field reaches the server on that
// port: the test tries it, and a connection saved from it keeps the number and connects.
TEST_F(Mysql, APortGivenAsTextIsThePortTriedAndSaved) {
  json::Json form = server_form("MYSQL", "mysql");
  form["port"] = service("HALCYRA_TEST_MYSQL_PORT");
  form["connection_timeout"] = "5";
  EXPECT_EQ(json::dump(t.call("db_client_test_connection", {{"payload", form}})),
            R"({"success":true,"data":{"success":true}})");
  form["name"] = unique("text port");
  form["save_password"] = true;
  json::Json created = t.data("db_client_create_connection", {{"payload", form}});
  ASSERT_TRUE(created.is_object()) << json::dump(created);
  EXPECT_EQ(created["port"], std::stoi(service("HALCYRA_TEST_MYSQL_PORT")));
  EXPECT_EQ(created["connection_timeout"], 5);
  const std::int64_t made = created["id"];
  EXPECT_EQ(t.call("db_client_get_databases", {{"connectionId", made}})["success"], true);
  // Digits of another port are that port, not the default: nothing listens there.
  form["port"] = "1";
  EXPECT_EQ(t.call("db_client_test_connection", {{"payload", form}})["success"], false);
  t.call("db_client_delete_connection", {{"connectionId", made}});
}

TEST_F(Mysql, QueryResultsRecordsAndHistory) {
  json::Json setup = t.run(
      id,
      "CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, a VARCHAR(255) NULL, n INT NOT NULL "
      "DEFAULT 0, b BLOB, e ENUM('x','y') COMMENT 'kind'); "
      "INSERT INTO t (a, n, b) VALUES ('one', 1, x'FF00'), ('two', 2, 'abc'), ('three', 3, NULL)",
      db);
  ASSERT_EQ(setup["success"], true) << json::dump(setup);

  json::Json dup = t.run(id, "SELECT 1 AS a, 2 AS a", db)["data"];
  EXPECT_EQ(json::dump(dup["columns"]), R"x(["a","a (2)"])x");
  EXPECT_EQ(json::dump(dup["rows"]), R"x([{"a":"1","a (2)":"2"}])x");
  EXPECT_EQ(json::dump(t.run(id, "SELECT NULL AS x, 'x' AS y, 3.5 AS z", db)["data"]["rows"]),
            R"([{"x":null,"y":"x","z":"3.5"}])");
  EXPECT_EQ(json::dump(t.run(id, "SELECT b FROM t ORDER BY id", db)["data"]["rows"]),
            R"([{"b":"/wA="},{"b":"abc"},{"b":null}])");
  json::Json update = t.run(id, "UPDATE t SET n = n + 10", db)["data"];
  EXPECT_EQ(update["kind"], "exec");
  EXPECT_EQ(update["changes"], 3);
  EXPECT_EQ(update["lastID"], nullptr);
  EXPECT_EQ(t.run(id, "INSERT INTO t (a) VALUES ('four')", db)["data"]["lastID"], 4);
  EXPECT_EQ(t.run(id, "DESCRIBE t", db)["data"]["kind"], "result");
  EXPECT_EQ(t.run(id, "SHOW TABLES", db)["data"]["kind"], "result");

  t.call("db_client_clear_query_history", {{"connectionId", id}});
  json::Json failed = t.run(id,
                            "INSERT INTO t (a) VALUES ('five'); SELECT nope FROM t; "
                            "INSERT INTO t (a) VALUES ('six')",
                            db);
  EXPECT_NE(failed["error"].get<std::string>().find("nope"), std::string::npos);
  json::Json history = t.history(id);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["success"], false);
  EXPECT_EQ(history[0]["row_count"], nullptr);
  EXPECT_EQ(history[1]["success"], true);
  EXPECT_EQ(history[1]["db_name"], db);
  EXPECT_EQ(t.run(id, "SELECT count(*) AS c FROM t WHERE a = 'six'", db)["data"]["rows"][0]["c"],
            "0");

  // Passwords in account statements never reach the history.
  std::string user = unique("hal_user");
  t.run(id,
        "CREATE USER '" + user + "'@'%' IDENTIFIED BY 'supersecret'; DROP USER '" + user + "'@'%'");
  for (const auto& row : t.history(id))
    EXPECT_EQ(row["sql_text"].get<std::string>().find("supersecret"), std::string::npos);
}

TEST_F(Mysql, SchemaBrowsingWithViewsRoutinesTriggersEventsAndEnums) {
  json::Json setup =
      t.run(id,
            "CREATE TABLE t (id INT, k INT, a VARCHAR(255) NULL, e ENUM('x','y') NOT NULL "
            "COMMENT 'kind', PRIMARY KEY (id, k));\n"
            "CREATE TABLE `odd``name` (x INT);\n"
            "CREATE VIEW v AS SELECT id FROM t;\n"
            "DELIMITER $$\n"
            "CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END$$\n"
            "CREATE FUNCTION f() RETURNS INT DETERMINISTIC RETURN 1$$\n"
            "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.k = NEW.k + 1$$\n"
            "CREATE EVENT ev ON SCHEDULE EVERY 1 DAY DO SELECT 1$$\n"
            "DELIMITER ;\n"
            "INSERT INTO t VALUES (1, 1, 'a', 'x'); CALL p()",
            db);
  ASSERT_EQ(setup["success"], true) << json::dump(setup);
  EXPECT_EQ(t.run(id, "SELECT k FROM t", db)["data"]["rows"][0]["k"], "2");

  EXPECT_EQ(names(t.data("db_client_get_tables", {{"connectionId", id}, {"dbName", db}})),
            (std::vector<std::string>{"odd`name", "t"}));
  json::Json objects = t.data("db_client_get_db_objects", {{"connectionId", id}, {"dbName", db}});
  EXPECT_EQ(names(objects, "type"),
            (std::vector<std::string>{"event", "function", "procedure", "table", "table", "view"}));
  EXPECT_EQ(objects[0]["schema"], db);

  json::Json columns = t.data("db_client_get_table_columns",
                              {{"connectionId", id}, {"dbName", db}, {"tableName", "t"}});
  ASSERT_EQ(columns.size(), 4u);
  EXPECT_EQ(columns[0]["pk"], true);
  EXPECT_EQ(columns[1]["pk"], true);
  EXPECT_EQ(columns[2]["nullable"], true);
  EXPECT_EQ(columns[2]["maxLength"], "255");
  EXPECT_EQ(columns[0]["maxLength"], nullptr);
  EXPECT_EQ(columns[3]["type"], "enum('x','y')");
  EXPECT_EQ(columns[3]["nullable"], false);
  EXPECT_EQ(columns[3]["comment"], "kind");

  json::Json preview = t.data("db_client_get_table_preview",
                              {{"connectionId", id}, {"dbName", db}, {"tableName", "odd`name"}});
  EXPECT_EQ(json::dump(preview), R"({"columns":["x"],"rows":[]})");

  // A database name holding a quote and a backslash stays one literal.
  std::string odd = db + "_o'k\\x";
  std::string quoted = "`" + odd + "`";
  json::Json odd_made =
      t.run(id, "CREATE DATABASE " + quoted + "; CREATE TABLE " + quoted + ".z (i INT)");
  ASSERT_EQ(odd_made["success"], true) << json::dump(odd_made);
  EXPECT_EQ(names(t.data("db_client_get_tables", {{"connectionId", id}, {"dbName", odd}})),
            (std::vector<std::string>{"z"}));
  t.run(id, "DROP DATABASE " + quoted);
}

// ---- PostgreSQL --------------------------------------------------------------------------

struct Postgres : ::testing::Test {
  DbClientApp t;
  std::string db = unique("hal_db");
  std::int64_t id = 0;
  void SetUp() override {
    ASSERT_TRUE(test::services_ready("POSTGRES")) << "PostgreSQL test server not running";
    id = saved(t, server_form("POSTGRES", "postgresql"));
    t.run(id, "DROP DATABASE IF EXISTS " + db);
    json::Json made = t.run(id, "CREATE DATABASE " + db);
    ASSERT_EQ(made["success"], true) << json::dump(made);
  }
  void TearDown() override { t.run(id, "DROP DATABASE IF EXISTS " + db); }
};

// The connection forms print the keys their bodies read: a test built from the printed keys
// alone reaches the server, and a connection created and updated from them keeps what they say.
TEST_F(Postgres, TheConnectionFormsPrintTheKeysTheyRead) {
  ipc::CommandTable table;
  register_db_client_commands(table);
  const ipc::ArgShape probe =
      halcyra::testing::declared_argument(table, "db_client_test_connection", "payload");
  EXPECT_EQ(probe.type, "object");
  EXPECT_EQ(probe.detail, "ConnectionProbe");
  const std::vector<std::string> probe_keys = halcyra::testing::printed_members(probe);
  EXPECT_EQ(probe_keys, (std::vector<std::string>{
                            "type string", "host string", "port integer i64",
                            "username string", "password string", "charset string",
                            "connection_timeout integer i64", "read_timeout integer i64",
                            "write_timeout integer i64", "keepalive_interval integer i64",
                            "mysql_ssl_mode string", "mysql_ssl_ca string",
                            "mysql_ssl_client_cert string", "mysql_ssl_private_key string"}));
  const std::string p = "HALCYRA_TEST_POSTGRES_";
  std::map<std::string, json::Json> settings = {
      {"type", "postgresql"},
      {"host", service(p + "HOST")},
      {"port", std::stoi(service(p + "PORT"))},
      {"username", service(p + "USER")},
      {"password", service(p + "PASSWORD")},
      {"connection_timeout", 5}};
  json::Json tried = halcyra::testing::from_printed_keys(probe, settings);
  EXPECT_EQ(json::dump(t.call("db_client_test_connection", {{"payload", tried}})),
            R"({"success":true,"data":{"success":true}})");
  // A wrong password is taken from the form, so the server refuses it.
  tried["password"] = "not the password";
  EXPECT_NE(t.error("db_client_test_connection", {{"payload", tried}}).find("password"),
            std::string::npos);

  const ipc::ArgShape form =
      halcyra::testing::declared_argument(table, "db_client_create_connection", "payload");
  EXPECT_EQ(form.detail, "ConnectionForm");
  std::vector<std::string> form_keys;
  for (const ipc::ArgShape& member : form.members) form_keys.push_back(member.key);
  EXPECT_EQ(form_keys, (std::vector<std::string>{
                           "name", "type", "host", "port", "username", "password",
                           "save_password", "charset_id", "keepalive_interval",
                           "connection_timeout", "read_timeout", "write_timeout", "remarks",
                           "mysql_ssl_mode", "mysql_ssl_ca", "mysql_ssl_client_cert",
                           "mysql_ssl_private_key"}));
  EXPECT_EQ(halcyra::testing::declared_argument(table, "db_client_update_connection", "payload")
                .detail,
            "ConnectionForm");
  settings.erase("connection_timeout");
  settings["name"] = unique("from the printed keys");
  settings["save_password"] = true;
  settings["remarks"] = "made from the printed keys";
  json::Json created =
      t.data("db_client_create_connection",
             {{"payload", halcyra::testing::from_printed_keys(form, settings)}});
  ASSERT_TRUE(created.is_object()) << json::dump(created);
  EXPECT_EQ(created["remarks"], "made from the printed keys");
  std::int64_t made = created["id"];
  json::Json databases = t.call("db_client_get_databases", {{"connectionId", made}});
  EXPECT_EQ(databases["success"], true) << json::dump(databases);
  settings["remarks"] = "changed";
  json::Json updated = t.data("db_client_update_connection",
                              {{"connectionId", made},
                               {"payload", halcyra::testing::from_printed_keys(form, settings)}});
  EXPECT_EQ(updated["remarks"], "changed");
  t.call("db_client_delete_connection", {{"connectionId", made}});
}

TEST_F(Postgres, QueriesCatalogueAndPreview) {
  EXPECT_EQ(t.call("db_client_test_connection",
                   {{"payload", server_form("POSTGRES", "postgresql")}})["success"],
            true);
  json::Json setup = t.run(
      id,
      "CREATE SCHEMA s; CREATE TABLE public.items (id serial PRIMARY KEY, name varchar(50), "
      "price numeric(10,2), note text, at timestamp, ok boolean); CREATE TABLE s.other (a int);"
      "CREATE VIEW v AS SELECT 1 AS one; CREATE MATERIALIZED VIEW mv AS SELECT 1 AS one;"
      "CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END; $$ LANGUAGE plpgsql;"
      "CREATE TABLE \"we\"\"ird\" (x int)",
      db);
  ASSERT_EQ(setup["success"], true) << json::dump(setup);

  json::Json insert = t.run(id, "INSERT INTO items (name, ok) VALUES ('a', true)", db)["data"];
  EXPECT_EQ(json::dump(insert).find(R"("changes":1,"lastID":null)") != std::string::npos, true)
      << json::dump(insert);
  t.run(id, "INSERT INTO items (name, ok) VALUES ('b', NULL)", db);
  json::Json rows = t.run(id, "SELECT id, ok FROM items ORDER BY id", db)["data"];
  EXPECT_EQ(json::dump(rows["rows"]), R"([{"id":"1","ok":"t"},{"id":"2","ok":null}])");
  json::Json none = t.run(id, "SELECT id FROM items WHERE false", db)["data"];
  EXPECT_EQ(json::dump(none["columns"]), "[]");
  EXPECT_EQ(t.run(id, "SELECT nope", db)["success"], false);

  json::Json databases = t.data("db_client_get_databases", {{"connectionId", id}});
  EXPECT_NE(std::find(databases.begin(), databases.end(), db), databases.end());
  EXPECT_EQ(std::find(databases.begin(), databases.end(), "template1"), databases.end());
  EXPECT_EQ(json::dump(t.data("db_client_get_tables", {{"connectionId", id}, {"dbName", db}})),
            R"([{"schema":"public","name":"items"},{"schema":"public","name":"we\"ird"},)"
            R"({"schema":"s","name":"other"}])");
  json::Json objects = t.data("db_client_get_db_objects", {{"connectionId", id}, {"dbName", db}});
  EXPECT_EQ(names(objects),
            (std::vector<std::string>{"f", "items", "we\"ird", "other", "mv", "v"}));

  json::Json columns = t.data("db_client_get_table_columns",
                              {{"connectionId", id}, {"dbName", db}, {"tableName", "items"}});
  ASSERT_EQ(columns.size(), 6u);
  EXPECT_EQ(columns[0]["pk"], true);
  EXPECT_EQ(columns[1]["maxLength"], 50);
  EXPECT_EQ(columns[2]["numericPrecision"], 10);
  EXPECT_EQ(columns[2]["numericScale"], 2);
  EXPECT_EQ(columns[3]["maxLength"], nullptr);
  EXPECT_EQ(columns[4]["datetimePrecision"], 6);
  EXPECT_EQ(columns[1]["nullable"], true);
  EXPECT_EQ(t.data("db_client_get_table_columns",
                   {{"connectionId", id}, {"dbName", db}, {"tableName", "items"}, {"schema", ""}}),
            json::Json::array());

  json::Json preview =
      t.data("db_client_get_table_preview",
             {{"connectionId", id}, {"dbName", db}, {"tableName", "items"}, {"limit", 1}});
  EXPECT_EQ(preview["rows"].size(), 1u);
  EXPECT_EQ(json::dump(t.data("db_client_get_table_preview",
                              {{"connectionId", id}, {"dbName", db}, {"tableName", "we\"ird"}})),
            R"({"columns":[],"rows":[]})");
}

// ---- Redis -------------------------------------------------------------------------------

struct Redis : ::testing::Test {
  DbClientApp t;
  std::int64_t id = 0;
  // Each test flushes a database of its own, so tests may run side by side: a flush from one
  // test must never land between another's commands.
  std::string db = database_of(::testing::UnitTest::GetInstance()->current_test_info()->name());
  static std::string database_of(const std::string& test) {
    if (test == "KeyScanAndPreview") return "db2";
    if (test == "CredentialsAndConnectionTest") return "db3";
    return "db1";
  }
  void SetUp() override {
    ASSERT_TRUE(test::services_ready("REDIS")) << "Redis test server not running";
    id = saved(t, server_form("REDIS", "redis"));
    ASSERT_EQ(t.run(id, "FLUSHDB", db)["success"], true);
  }
  void TearDown() override { t.run(id, "FLUSHDB", db); }
};

TEST_F(Redis, CredentialsAndConnectionTest) {
  json::Json form = server_form("REDIS", "redis");
  EXPECT_EQ(t.call("db_client_test_connection", {{"payload", form}})["success"], true);
  json::Json acl = form;
  acl["username"] = service("HALCYRA_TEST_REDIS_ACL_USER");
  acl["password"] = service("HALCYRA_TEST_REDIS_ACL_PASSWORD");
  EXPECT_EQ(t.call("db_client_test_connection", {{"payload", acl}})["success"], true);
  acl["password"] = "wrong";
  EXPECT_NE(t.error("db_client_test_connection", {{"payload", acl}}).find("WRONGPASS"),
            std::string::npos);
  json::Json none = form;
  none.erase("password");
  EXPECT_NE(t.error("db_client_test_connection", {{"payload", none}}).find("NOAUTH"),
            std::string::npos);

  none["name"] = unique("redis-unsaved");
  std::int64_t asks = t.create(none);
  EXPECT_EQ(t.error("db_client_get_tables", {{"connectionId", asks}, {"dbName", "sales"}}),
            "Redis 数据库名称无效：sales");
  EXPECT_EQ(t.run(asks, "PING")["error"], "CREDENTIAL_REQUIRED:" + std::to_string(asks));
  t.call("db_client_set_connection_credential",
         {{"connectionId", asks}, {"password", service("HALCYRA_TEST_REDIS_PASSWORD")}});
  json::Json pong = t.run(asks, "PING");
  ASSERT_EQ(pong["success"], true) << json::dump(pong);
  EXPECT_EQ(pong["data"]["rows"][0]["result"], "PONG");
  EXPECT_EQ(json::dump(t.data("db_client_get_databases", {{"connectionId", asks}})[15]),
            R"("db15")");
}

TEST_F(Redis, CommandsRecordsHistoryAndMasking) {
  json::Json two = t.run(id, "SET a 1; GET a", db)["data"];
  EXPECT_EQ(two["kind"], "multi");
  EXPECT_EQ(json::dump(two["results"][0]["rows"]), R"([{"result":"OK"}])");
  EXPECT_EQ(json::dump(two["results"][1]["rows"]), R"([{"result":"1"}])");
  EXPECT_EQ(json::dump(two["results"][1]["columns"]), R"(["result"])");
  EXPECT_EQ(t.run(id, "SET a 1\nGET a", db)["success"], false);
  EXPECT_EQ(t.run(id, "SET k \"a;b\"; get k", db)["data"]["results"][1]["rows"][0]["result"],
            "a;b");
  EXPECT_EQ(t.run(id, "HSET h f1 v1 f2 v2; HGETALL h", db)["data"]["results"][1]["rows"].size(),
            4u);
  EXPECT_EQ(t.run(id, "SET k \"open", db)["error"], "Redis 命令中的引号或转义符未闭合");
  EXPECT_EQ(t.run(id, ";", db)["error"], "Redis 命令不能为空");
  EXPECT_EQ(json::dump(t.run(id, "\"\"", db)["data"]["results"]), "[]");
  EXPECT_EQ(t.run(id, "GET a", "")["error"], "Redis 数据库名称无效：");

  // A connection the server has closed fails the next command with the client's text.
  for (int i = 0; i < 3; ++i) {
    json::Json closed = t.run(id, "QUIT; PING; PING", db);
    EXPECT_EQ(closed["success"], false) << json::dump(closed);
  }

  t.call("db_client_clear_query_history", {{"connectionId", id}});
  json::Json exec = t.run(id, "MULTI; SET s x; INCR s; EXEC", db);
  EXPECT_EQ(exec["success"], false);
  json::Json history = t.history(id);
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0]["success"], false);
  EXPECT_EQ(history[1]["success"], true);

  t.run(id,
        "AUTH " + service("HALCYRA_TEST_REDIS_PASSWORD") + "; CONFIG SET requirepass " +
            service("HALCYRA_TEST_REDIS_PASSWORD"),
        db);
  history = t.history(id);
  EXPECT_EQ(history[0]["sql_text"], "CONFIG SET requirepass ******");
  EXPECT_EQ(history[1]["sql_text"], "AUTH ******");
}

TEST_F(Redis, KeyScanAndPreview) {
  EXPECT_EQ(t.data("db_client_get_tables", {{"connectionId", id}, {"dbName", db}}),
            json::Json::array());
  EXPECT_EQ(json::dump(t.run(id, "KEYS *", db)["data"]["rows"]), "[]");
  t.run(id,
        "SET k10 a; SET k2 b; SET K1 c; RPUSH l x y z; ZADD z inf top 1 one; "
        "SADD s m1 m2 m3; HSET h f v; XADD st 1-1 f v; EXPIRE k2 1000; "
        "EVAL \"redis.call('SET', 'bin' .. string.char(255), 'v')\" 0",
        db);
  EXPECT_EQ(
      names(t.data("db_client_get_tables", {{"connectionId", id}, {"dbName", db}})),
      (std::vector<std::string>{"K1", "bin\xef\xbf\xbd", "h", "k10", "k2", "l", "s", "st", "z"}));
  json::Json objects = t.data("db_client_get_db_objects", {{"connectionId", id}, {"dbName", db}});
  EXPECT_EQ(objects[0]["type"], "table");

  auto preview = [&](const std::string& key, json::Json limit = nullptr) {
    return t.call("db_client_get_table_preview",
                  {{"connectionId", id}, {"dbName", db}, {"tableName", key}, {"limit", limit}});
  };
  EXPECT_EQ(json::dump(preview("k10")["data"]),
            R"({"columns":["key","value","ttl"],"rows":[{"key":"k10","value":"a","ttl":-1}]})");
  EXPECT_GT(preview("k2")["data"]["rows"][0]["ttl"].get<std::int64_t>(), 0);
  EXPECT_EQ(json::dump(preview("l", 1)["data"]["rows"]), R"([{"key":0,"value":"x","ttl":-1}])");
  EXPECT_EQ(json::dump(preview("z")["data"]["rows"]),
            R"([{"key":"one","value":1.0,"ttl":-1},{"key":"top","value":null,"ttl":-1}])");
  EXPECT_EQ(preview("s")["data"]["rows"].size(), 3u);
  EXPECT_EQ(json::dump(preview("h")["data"]["rows"]), R"([{"key":"f","value":"v","ttl":-1}])");
  EXPECT_EQ(preview("st")["data"]["rows"].size(), 1u);
  EXPECT_EQ(preview("missing")["error"], "Redis 键不存在：missing");
  EXPECT_EQ(t.error("db_client_get_table_preview",
                    {{"connectionId", id}, {"dbName", "db256"}, {"tableName", "x"}}),
            "Redis 数据库索引超出范围：256");

  json::Json columns = t.data("db_client_get_table_columns",
                              {{"connectionId", id}, {"dbName", "x"}, {"tableName", "y"}});
  EXPECT_EQ(json::dump(columns),
            R"([{"name":"key","type":"string","nullable":false,"default":null,"pk":true},)"
            R"({"name":"value","type":"any","nullable":true,"default":null,"pk":false},)"
            R"({"name":"ttl","type":"number","nullable":false,"default":-1,"pk":false}])");
}

}  // namespace
}  // namespace halcyra::db_client
