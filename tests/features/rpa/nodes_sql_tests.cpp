// The SQL and Redis nodes against a real SQLite file and the MariaDB, PostgreSQL and Redis
// servers that scripts/test-services starts on 127.0.0.1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "tests/features/db_client/test_services.hpp"
#include "tests/features/rpa/node_fixture.hpp"

namespace halcyra::rpa {
namespace {

using db_client::test::service;
using json::Json;
namespace fs = std::filesystem;

class SqlNodes : public testing::RpaNodeTest {
 protected:
  SqlNodes() : RpaNodeTest("exec-sql", "wf-sql00001") {}

  std::string url(const char* scheme, const char* prefix, const std::string& tail = "") {
    std::string p = prefix;
    std::string user = p == "REDIS" ? "" : service("HALCYRA_TEST_" + p + "_USER");
    return std::string(scheme) + "://" + user + ":" + service("HALCYRA_TEST_" + p + "_PASSWORD") +
           "@" + service("HALCYRA_TEST_" + p + "_HOST") + ":" + service("HALCYRA_TEST_" + p + "_PORT") +
           tail;
  }
  std::string suffix_ = std::to_string(::getpid());
};

TEST_F(SqlNodes, SqliteFileQueriesAndBatches) {
  fs::path dir = fs::temp_directory_path() / ("rpa-sql-" + suffix_);
  fs::create_directories(dir);
  std::string path = (dir / "t.db").string();
  EXPECT_EQ(out("sqliteQuery", {{"path", path}, {"sql", "SELECT 1 AS a, 2.5 AS b, 3.0 AS c, NULL AS d, x'0102' AS e"}})
                .dump(),
            R"([{"a":1,"b":2.5,"c":3,"d":null,"e":"<2 字节二进制>"}])");
  // Two columns of one name: the later value in the earlier place, as for every server.
  EXPECT_EQ(out("sqliteQuery", {{"path", path}, {"sql", "select 1 as a, 2 as b, 'x' as a"}}).dump(),
            R"([{"a":"x","b":2}])");
  EXPECT_EQ(out("sqliteExecute", {{"path", path}, {"sql", "CREATE TABLE t(x)"}}), Json(0));
  EXPECT_EQ(out("sqliteExecute", {{"path", path}, {"sql", "INSERT INTO t VALUES(1); INSERT INTO t VALUES(2);"}}),
            Json(1));
  EXPECT_EQ(out("sqliteQuery", {{"path", path}, {"sql", "SELECT x FROM t WHERE x > 5"}}), Json::array());
  EXPECT_EQ(out("sqliteQuery", {{"path", path}, {"sql", "SELECT x FROM t WHERE x = ?"}}).get<std::string>().rfind(
                "failed: 查询失败：", 0),
            0u);
  EXPECT_EQ(out("sqliteQuery", {{"path", path}, {"sql", "SELEC"}}).get<std::string>().rfind("failed: SQL 不合法：", 0), 0u);
  EXPECT_EQ(out("sqliteExecute", {{"path", path}, {"sql", "INSERT INTO nope VALUES(1)"}}).get<std::string>().rfind(
                "failed: SQL 执行失败：", 0),
            0u);
  EXPECT_EQ(run("sqliteQuery", {{"path", " "}, {"sql", "SELECT 1"}}), "failed: 路径不能为空");
  EXPECT_EQ(run("sqliteQuery", {{"path", path}, {"sql", " "}}), "failed: SQL 语句不能为空");
  fs::remove_all(dir);
}

TEST_F(SqlNodes, MariadbServer) {
  ASSERT_TRUE(db_client::test::services_ready("MYSQL")) << "MariaDB test server not running";
  std::string server = url("mysql", "MYSQL");
  std::string db = "rpa_nodes_" + suffix_;
  EXPECT_EQ(out("mysqlExecute", {{"connection", server}, {"sql", "CREATE DATABASE IF NOT EXISTS " + db}}), Json(1));
  std::string in_db = server + "/" + db;
  EXPECT_EQ(out("mysqlExecute", {{"connection", in_db}, {"sql", "CREATE TABLE t (id INT, name TEXT, d DATE)"}}), Json(0));
  EXPECT_EQ(out("mysqlExecute", {{"connection", in_db}, {"sql", "INSERT INTO t VALUES (1,'a','2024-05-06'),(2,NULL,NULL)"}}),
            Json(2));
  EXPECT_EQ(out("mysqlQuery", {{"connection", in_db}, {"sql", "SELECT id, name, d, 2.5 AS f FROM t ORDER BY id"}}).dump(),
            // A text query delivers every value as text.
            R"([{"id":"1","name":"a","d":"2024-05-06","f":"2.5"},{"id":"2","name":null,"d":null,"f":"2.5"}])");
  EXPECT_EQ(out("mysqlQuery", {{"connection", in_db}, {"sql", "select 1 as a, 2 as b, 'x' as a"}}).dump(),
            R"([{"a":"x","b":"2"}])");
  EXPECT_EQ(out("mysqlQuery", {{"connection", in_db}, {"sql", "SELECT * FROM missing"}}).get<std::string>().rfind(
                "failed: 查询失败：", 0),
            0u);
  EXPECT_EQ(out("mysqlExecute", {{"connection", server}, {"sql", "DROP DATABASE " + db}}), Json(1));
  EXPECT_EQ(run("mysqlQuery", {{"connection", "not a url"}, {"sql", "SELECT 1"}}).rfind("failed: MySQL 地址不合法：", 0), 0u);
  EXPECT_EQ(run("mysqlQuery", {{"connection", "mysql://u:wrong@127.0.0.1:" + service("HALCYRA_TEST_MYSQL_PORT")},
                               {"sql", "SELECT 1"}})
                .rfind("failed: MySQL 连接失败：", 0),
            0u);
}

TEST_F(SqlNodes, PostgresServer) {
  ASSERT_TRUE(db_client::test::services_ready("POSTGRES")) << "PostgreSQL test server not running";
  std::string server = url("postgresql", "POSTGRES", "/postgres");
  std::string table = "rpa_nodes_" + suffix_;
  EXPECT_EQ(out("postgresExecute", {{"connection", server}, {"sql", "DROP TABLE IF EXISTS " + table}}), Json(0));
  EXPECT_EQ(out("postgresExecute", {{"connection", server}, {"sql", "CREATE TABLE " + table + " (id int, name text, ok bool)"}}),
            Json(0));
  EXPECT_EQ(out("postgresExecute", {{"connection", server},
                                    {"sql", "INSERT INTO " + table + " VALUES (1,'a',true),(2,NULL,false);;"}}),
            Json(2));
  // Typed values from the server's own conversion; the trailing semicolons come off.
  EXPECT_EQ(out("postgresQuery", {{"connection", server}, {"sql", "SELECT * FROM " + table + " ORDER BY id;;"}}).dump(),
            R"([{"id":1,"name":"a","ok":true},{"id":2,"name":null,"ok":false}])");
  EXPECT_EQ(out("postgresQuery", {{"connection", server}, {"sql", "SELECT 1 AS x WHERE false"}}), Json::array());
  // Two columns of one name (a join's two ids): the later value in the earlier place.
  EXPECT_EQ(out("postgresQuery", {{"connection", server}, {"sql", "select 1 as a, 2 as b, 'x' as a"}}).dump(),
            R"([{"a":"x","b":2}])");
  EXPECT_EQ(out("postgresQuery", {{"connection", server},
                                  {"sql", "SELECT t.id, u.id FROM " + table + " t JOIN " + table +
                                              " u ON u.id = t.id + 1"}})
                .dump(),
            R"([{"id":2}])");
  EXPECT_EQ(out("postgresQuery", {{"connection", server}, {"sql", "SELECT 1; ;"}}).get<std::string>().rfind(
                "failed: 查询失败：", 0),
            0u);
  EXPECT_EQ(out("postgresExecute", {{"connection", server}, {"sql", "DROP TABLE " + table}}), Json(0));
  EXPECT_EQ(run("postgresQuery", {{"connection", "postgresql://u:bad@127.0.0.1:" +
                                                      service("HALCYRA_TEST_POSTGRES_PORT") + "/postgres"},
                                  {"sql", "SELECT 1"}})
                .rfind("failed: PostgreSQL 连接失败：", 0),
            0u);
}

// A PostgreSQL connection text is libpq's to read: the keyword/value form, a URI with its query
// parameters (the server sees the application name given), and libpq's own refusals.
TEST_F(SqlNodes, PostgresConnectionTextsAsLibpqReadsThem) {
  ASSERT_TRUE(db_client::test::services_ready("POSTGRES")) << "PostgreSQL test server not running";
  const std::string host = service("HALCYRA_TEST_POSTGRES_HOST");
  const std::string port = service("HALCYRA_TEST_POSTGRES_PORT");
  const std::string user = service("HALCYRA_TEST_POSTGRES_USER");
  const std::string password = service("HALCYRA_TEST_POSTGRES_PASSWORD");
  const std::string seen =
      "SELECT application_name AS name FROM pg_stat_activity WHERE pid = pg_backend_pid()";
  struct Case {
    const char* label;
    std::string connection;
    std::string application;
  };
  const std::vector<Case> cases{
      {"keyword/value", "host=" + host + " port=" + port + " user=" + user + " password='" +
                            password + "' dbname=postgres application_name=kv_" + suffix_,
       "kv_" + suffix_},
      {"uri", "postgresql://" + user + ":" + password + "@" + host + ":" + port +
                  "/postgres?sslmode=disable&application_name=x" + suffix_,
       "x" + suffix_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(out("postgresQuery", {{"connection", c.connection}, {"sql", seen}}),
              (Json::array({{{"name", c.application}}})));
  }
  const std::vector<std::pair<std::string, std::string>> refused{
      {"host=" + host + " nonsense", "missing \"=\" after \"nonsense\" in connection info string"},
      {"host=" + host + " bogus_option=1", "invalid connection option \"bogus_option\""},
      {"host=" + host + " sslmode=sometimes", "invalid sslmode value: \"sometimes\""},
  };
  for (const auto& [connection, message] : refused)
    EXPECT_EQ(run("postgresQuery", {{"connection", connection}, {"sql", "SELECT 1"}}),
              "failed: PostgreSQL 连接失败：" + message);
}

TEST_F(SqlNodes, RedisServer) {
  ASSERT_TRUE(db_client::test::services_ready("REDIS")) << "Redis test server not running";
  std::string server = url("redis", "REDIS", "/3");
  std::string key = "rpa:nodes:" + suffix_;
  Json base = {{"connection", server}, {"key", key}};
  auto with = [&](Json extra) {
    Json config = base;
    config.update(extra);
    return config;
  };
  EXPECT_EQ(out("redisDel", base), Json(0));
  EXPECT_EQ(out("redisGet", with({{"field", "ignored"}})), Json(nullptr));
  EXPECT_EQ(run("redisSet", with({{"value", ""}})), "Redis 写入成功");
  EXPECT_EQ(out("redisGet", base), Json(""));
  EXPECT_EQ(out("redisHGet", base), Json("failed: 哈希字段不能为空"));
  EXPECT_EQ(out("redisHSet", with({{"field", "f"}, {"value", "v"}})).get<std::string>().rfind("failed: Redis 哈希写入失败：", 0),
            0u);  // the key holds a string
  EXPECT_EQ(out("redisDel", base), Json(1));
  EXPECT_EQ(run("redisHSet", with({{"field", "f"}, {"value", "v"}})), "Redis 写入成功");
  EXPECT_EQ(out("redisHGet", with({{"field", "f"}})), Json("v"));
  EXPECT_EQ(out("redisHGet", with({{"field", "g"}})), Json(nullptr));
  EXPECT_EQ(out("redisDel", base), Json(1));
  EXPECT_EQ(run("redisGet", {{"connection", "redis://:" + service("HALCYRA_TEST_REDIS_PASSWORD") + "@127.0.0.1:1"},
                             {"key", "k"}})
                .rfind("failed: Redis 连接失败：", 0),
            0u);
  EXPECT_EQ(run("redisGet", {{"connection", "http://x"}, {"key", "k"}}).rfind("failed: Redis 地址不合法：", 0), 0u);
  EXPECT_EQ(run("redisGet", {{"connection", server}, {"key", " "}}), "failed: 键不能为空");
}

// A statement still running when the node's token is raised (its time limit, the run's stop):
// the node ends at once and the statement ends at the server too, which its own list of running
// statements shows.
TEST_F(SqlNodes, ServerStatementsEndWithTheNodesToken) {
  ASSERT_TRUE(db_client::test::services_ready("MYSQL")) << "MariaDB test server not running";
  ASSERT_TRUE(db_client::test::services_ready("POSTGRES")) << "PostgreSQL test server not running";
  struct Case {
    std::string kind, connection, slow, running;
  };
  const Case cases[] = {
      {"mysqlQuery", url("mysql", "MYSQL"), "SELECT SLEEP(30.125)",
       "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(30.125)%'"},
      {"postgresQuery", url("postgresql", "POSTGRES", "/postgres"), "SELECT pg_sleep(30.125)",
       "SELECT count(*) AS n FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() "
       "AND query LIKE '%(SELECT pg_sleep(30.125)%'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::stop_source node_stop;
    ctx_.node_stop = node_stop.get_token();
    std::jthread raise([&node_stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      node_stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(c.kind, {{"connection", c.connection}, {"sql", c.slow}}), "failed: 流程已停止");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ctx_.node_stop = {};
    // MySQL's text rows give the count as text.
    auto none_left = [](const Json& rows) {
      return rows.is_array() && rows.size() == 1 && (rows[0]["n"] == Json(0) || rows[0]["n"] == Json("0"));
    };
    Json left;
    for (int i = 0; i < 300; ++i) {
      left = out(c.kind, {{"connection", c.connection}, {"sql", c.running}});
      if (none_left(left)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(none_left(left)) << "the statement still runs at the server: " << left.dump();
  }
}

// No MongoDB server is packaged here: the checks before the client and the client's own
// refusals, with a server that is not there.
TEST_F(SqlNodes, MongoValidationAndConnectionFailures) {
  const std::string nowhere = "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300&connectTimeoutMS=300";
  Json base = {{"connection", nowhere}, {"database", "d"}, {"collection", "c"}};
  auto with = [&](Json extra) {
    Json config = base;
    config.update(extra);
    return config;
  };
  struct {
    const char* kind;
    Json config;
    std::string failure;  // the message's beginning
  } cases[] = {
      {"mongoFind", {{"connection", "mongo://x"}}, "failed: MongoDB 连接地址必须以 mongodb:// 或 mongodb+srv:// 开头"},
      {"mongoFind", {{"connection", "MONGODB://x"}}, "failed: MongoDB 连接地址必须以 mongodb:// 或 mongodb+srv:// 开头"},
      {"mongoFind", {{"connection", " "}}, "failed: 连接地址不能为空"},
      {"mongoFind", {{"connection", nowhere}, {"collection", "c"}}, "failed: 数据库不能为空"},
      {"mongoFind", {{"connection", "mongodb://"}, {"database", "d"}, {"collection", "c"}}, "failed: MongoDB 地址不合法："},
      {"mongoFind", with({{"query", "{nope"}}), "failed: query 必须是 JSON："},
      {"mongoFind", with({{"query", "[1]"}}), "failed: query 转换失败：Could not be serialized to Document, got Array instead"},
      {"mongoFind", with({{"limit", "many"}}), "failed: 「many」不是数字"},
      {"mongoFind", with(Json::object()), "failed: MongoDB 查询失败："},
      {"mongoInsert", with({{"data", Json::array({1})}}), "failed: data 必须是 JSON 对象"},
      {"mongoInsert", with({{"data", "[1]"}}), "failed: 插入数据必须是对象："},
      {"mongoInsert", with({{"data", "{x"}}), "failed: data 必须是 JSON 对象："},
      {"mongoInsert", with({{"data", Json{{"a", 1}}}}), "failed: MongoDB 插入失败："},
  };
  for (const auto& c : cases) {
    std::string message = run(c.kind, c.config);
    EXPECT_EQ(message.substr(0, c.failure.size()), c.failure) << c.kind << " " << c.config.dump();
  }
}

}  // namespace
}  // namespace halcyra::rpa
