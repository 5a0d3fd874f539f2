#include <gtest/gtest.h>

#include <hiredis/hiredis.h>

#include <fstream>
#include <string>
#include <vector>

#include "features/db_client/local_store.hpp"
#include "features/db_client/redis_rows.hpp"
#include "features/db_client/servers.hpp"
#include "features/db_client/sqlite_driver.hpp"
#include "features/db_client/statements.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"

namespace halcyra::db_client {
namespace {

using Texts = std::vector<std::string>;

TEST(SqlSplitter, CutsAtDelimitersOutsideQuotesCommentsAndDollarSections) {
  struct Case {
    std::string input;
    Texts expected;
  };
  const std::vector<Case> cases = {
      {"SELECT 1; SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"SELECT 1;;  ;\n", {"SELECT 1"}},
      {"SELECT 'a;b'; SELECT 2", {"SELECT 'a;b'", "SELECT 2"}},
      {"SELECT \"a;b\"; SELECT `c;d`", {"SELECT \"a;b\"", "SELECT `c;d`"}},
      {"SELECT 'it''s'; SELECT 'it\\'s'", {"SELECT 'it''s'", "SELECT 'it\\'s'"}},
      {"SELECT 'C:\\用户'", {"SELECT 'C:\\用户'"}},
      {"-- note\nSELECT 1;", {"-- note\nSELECT 1"}},
      {"SELECT 1; -- done", {"SELECT 1", "-- done"}},
      {"/* a; b */ SELECT 1;", {"/* a; b */ SELECT 1"}},
      // MariaDB reads "#" to the line's end, and "--" as a comment only before a blank.
      {"SELECT 1 # c; SELECT 2", {"SELECT 1 # c; SELECT 2"}},
      {"# don't touch the older rows\nINSERT INTO notes VALUES ('keep; DELETE FROM notes; end');",
       {"# don't touch the older rows\nINSERT INTO notes VALUES ('keep; DELETE FROM notes; end')"}},
      {"SELECT 5--1;\nSELECT 2;", {"SELECT 5--1", "SELECT 2"}},
      {"SELECT 5-- 1;\nSELECT 2;", {"SELECT 5-- 1;\nSELECT 2"}},
      {"\xEF\xBB\xBFSELECT 1; SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"DELIMITER $$\nCREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END$$\nDELIMITER ;\nCALL p();",
       {"CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END", "CALL p()"}},
      {"  delimiter //\r\nSELECT 1//", {"SELECT 1"}},
      {"DELIMITER\nSELECT 1", {"DELIMITER\nSELECT 1"}},
      {"SELECT 1 DELIMITER $$", {"SELECT 1 DELIMITER $$"}},
      {"SELECT 1\nDELIMITER $$\nSELECT 2$$", {"SELECT 1\nSELECT 2"}},
      {"DELIMITER GO\nSELECT 1 go SELECT 2 GO", {"SELECT 1 go SELECT 2"}},
      {"CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END; $$ LANGUAGE plpgsql; SELECT "
       "f();",
       {"CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END; $$ LANGUAGE plpgsql",
        "SELECT f()"}},
      {"SELECT $tag$ a; $x$ ; $tag$; SELECT 2", {"SELECT $tag$ a; $x$ ; $tag$", "SELECT 2"}},
      {"SELECT $1;", {"SELECT $1"}},
      {"SELECT 'abc; SELECT 2", {"SELECT 'abc; SELECT 2"}},
      {"", {}},
      {" \n\t", {}},
      {"DELIMITER $$", {}},
      {"SELECT 1\u3000;", {"SELECT 1"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sql_split_statements(c.input, SqlDialect::mysql), c.expected) << c.input;
}

// A compound body keeps its inner ";": SQLite and MariaDB triggers as dumps write them, with
// CASE … END and END IF inside, while other statements still end at each ";".
TEST(SqlSplitter, KeepsTriggerAndRoutineBodiesWhole) {
  struct Case {
    std::string input;
    Texts expected;
  };
  const std::string sqlite_trigger =
      "CREATE TRIGGER t AFTER INSERT ON a BEGIN INSERT INTO log VALUES (new.id); "
      "UPDATE c SET n = n + 1; END";
  const std::string with_case =
      "CREATE TEMP TRIGGER IF NOT EXISTS t BEFORE UPDATE ON a WHEN new.x > 0 BEGIN "
      "UPDATE b SET y = CASE WHEN new.x > 1 THEN 'end;' ELSE 2 END; DELETE FROM c; END";
  const std::string mysql_trigger =
      "CREATE DEFINER=`root`@`%` TRIGGER t BEFORE INSERT ON c FOR EACH ROW BEGIN "
      "IF NEW.n IS NULL THEN SET NEW.n = 'x'; END IF; CASE NEW.k WHEN 1 THEN SET NEW.k = 2; "
      "END CASE; END";
  const std::vector<Case> cases = {
      {sqlite_trigger + ";\nINSERT INTO a VALUES (1);", {sqlite_trigger, "INSERT INTO a VALUES (1)"}},
      {with_case + "; SELECT 1", {with_case, "SELECT 1"}},
      {mysql_trigger + ";\nSELECT 2;", {mysql_trigger, "SELECT 2"}},
      {"CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END; CALL p();",
       {"CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END", "CALL p()"}},
      // Not a body: a transaction's BEGIN, a CASE in a query, a column named end.
      {"BEGIN; INSERT INTO a VALUES (1); COMMIT;", {"BEGIN", "INSERT INTO a VALUES (1)", "COMMIT"}},
      {"SELECT CASE WHEN 1 THEN 2 END; SELECT 3", {"SELECT CASE WHEN 1 THEN 2 END", "SELECT 3"}},
      {"CREATE TABLE begin_t (\"begin\" INT, case_x INT); SELECT 1",
       {"CREATE TABLE begin_t (\"begin\" INT, case_x INT)", "SELECT 1"}},
  };
  for (SqlDialect dialect : {SqlDialect::mysql, SqlDialect::postgresql, SqlDialect::sqlite})
    for (const auto& c : cases) {
      // `…` names are MySQL's and SQLite's, not PostgreSQL's.
      if (dialect != SqlDialect::postgresql || c.input.find('`') == std::string::npos) {
        EXPECT_EQ(sql_split_statements(c.input, dialect), c.expected) << c.input;
      }
    }
}

// Each dialect ends a statement where its server's lexer does: a backslash is an ordinary
// character in PostgreSQL's standard strings and in SQLite, an escape in MySQL's (until the
// script's sql_mode says NO_BACKSLASH_ESCAPES) and in PostgreSQL's E'' strings.
TEST(SqlSplitter, EachDialectReadsQuotedTextAsItsServer) {
  struct Case {
    SqlDialect dialect;
    bool escapes;  // the session's reading of '\' when the script starts
    std::string input;
    Texts expected;
  };
  const auto pg = SqlDialect::postgresql;
  const auto my = SqlDialect::mysql;
  const auto lite = SqlDialect::sqlite;
  const std::string windows_paths =
      "INSERT INTO t VALUES (1,'C:\\temp\\','a;b');\nINSERT INTO t VALUES (2,'D:\\');\nCOMMIT;";
  const std::vector<Case> cases = {
      {pg,
       false,
       "INSERT INTO t VALUES (1,'C:\\temp\\','a;b');\nCOMMIT;",
       {"INSERT INTO t VALUES (1,'C:\\temp\\','a;b')", "COMMIT"}},
      {lite,
       false,
       windows_paths,
       {"INSERT INTO t VALUES (1,'C:\\temp\\','a;b')", "INSERT INTO t VALUES (2,'D:\\')",
        "COMMIT"}},
      {pg, false, "SELECT 'C:\\' AS p, 'x;y' AS q", {"SELECT 'C:\\' AS p, 'x;y' AS q"}},
      // MySQL reads the same text as one unclosed string.
      {my, true, "SELECT 'C:\\'; SELECT 2", {"SELECT 'C:\\'; SELECT 2"}},
      {my, false, "SELECT 'C:\\'; SELECT 2", {"SELECT 'C:\\'", "SELECT 2"}},
      {pg,
       false,
       "SELECT E'it\\'s;'; SELECT e'a\\\\'; SELECT 2",
       {"SELECT E'it\\'s;'", "SELECT e'a\\\\'", "SELECT 2"}},
      // A name ending in e before a quote is no E'' prefix.
      {pg, false, "SELECT type'C:\\'; SELECT 2", {"SELECT type'C:\\'", "SELECT 2"}},
      {pg,
       false,
       "SET standard_conforming_strings = off; SELECT 'a\\'b;'; SELECT 2",
       {"SET standard_conforming_strings = off", "SELECT 'a\\'b;'", "SELECT 2"}},
      {pg,
       true,
       "SELECT 'a\\'b;'; SET standard_conforming_strings TO 'on'; SELECT 'C:\\'; "
       "SELECT 2",
       {"SELECT 'a\\'b;'", "SET standard_conforming_strings TO 'on'", "SELECT 'C:\\'", "SELECT 2"}},
      {pg, false, "SELECT \"a\\\"; SELECT 2", {"SELECT \"a\\\"", "SELECT 2"}},
      // A rule's actions stand in parentheses, each ended by ";".
      {pg,
       false,
       "CREATE RULE r AS ON INSERT TO t DO INSTEAD (INSERT INTO a VALUES (1); INSERT INTO b "
       "VALUES (2)); SELECT 1",
       {"CREATE RULE r AS ON INSERT TO t DO INSTEAD (INSERT INTO a VALUES (1); INSERT INTO b "
        "VALUES (2))",
        "SELECT 1"}},
      {pg,
       false,
       "/* a /* b; */ c; */ SELECT 1; SELECT 2",
       {"/* a /* b; */ c; */ SELECT 1", "SELECT 2"}},
      {pg,
       false,
       "CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; SELECT 2; END; "
       "SELECT f()",
       {"CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; SELECT 2; END",
        "SELECT f()"}},
      // A name holding dollar signs opens no dollar quote; $1 is a parameter.
      {pg,
       false,
       "CREATE TABLE a$b$ (x int); SELECT $1; SELECT 2",
       {"CREATE TABLE a$b$ (x int)", "SELECT $1", "SELECT 2"}},
      {pg,
       false,
       "CREATE TABLE t (\ndelimiter_x int,\nb int); SELECT 1",
       {"CREATE TABLE t (\ndelimiter_x int,\nb int)", "SELECT 1"}},
      {lite,
       false,
       "SELECT [a;b] FROM t; SELECT \"c\\\"; SELECT `d\\`; SELECT 2",
       {"SELECT [a;b] FROM t", "SELECT \"c\\\"", "SELECT `d\\`", "SELECT 2"}},
      {lite, false, "SELECT '$a$;'; SELECT $a, 2", {"SELECT '$a$;'", "SELECT $a, 2"}},
      // MySQL names in backquotes take no escapes.
      {my, true, "SELECT 1 AS `a\\`; SELECT 2", {"SELECT 1 AS `a\\`", "SELECT 2"}},
      // The script's own sql_mode, set, kept and put back as dumps write it.
      {my,
       true,
       "SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='ANSI,NO_BACKSLASH_ESCAPES'; SELECT 'C:\\'; "
       "SET SQL_MODE=@OLD_SQL_MODE; SELECT 'it\\'s;'; SELECT 2",
       {"SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='ANSI,NO_BACKSLASH_ESCAPES'", "SELECT 'C:\\'",
        "SET SQL_MODE=@OLD_SQL_MODE", "SELECT 'it\\'s;'", "SELECT 2"}},
      {my,
       true,
       "/*!40101 SET SQL_MODE='NO_BACKSLASH_ESCAPES' */; SELECT 'C:\\'; SELECT 2",
       {"/*!40101 SET SQL_MODE='NO_BACKSLASH_ESCAPES' */", "SELECT 'C:\\'", "SELECT 2"}},
      {my,
       true,
       "/*M!100101 SET SQL_MODE='NO_BACKSLASH_ESCAPES' */; SELECT 'C:\\'; SELECT 2",
       {"/*M!100101 SET SQL_MODE='NO_BACKSLASH_ESCAPES' */", "SELECT 'C:\\'", "SELECT 2"}},
      {my,
       false,
       "SET SQL_MODE='NO_AUTO_VALUE_ON_ZERO'; SELECT 'it\\'s;'; SELECT 2",
       {"SET SQL_MODE='NO_AUTO_VALUE_ON_ZERO'", "SELECT 'it\\'s;'", "SELECT 2"}},
      {my,
       true,
       "SET GLOBAL sql_mode='NO_BACKSLASH_ESCAPES'; SELECT 'it\\'s;'; SELECT 2",
       {"SET GLOBAL sql_mode='NO_BACKSLASH_ESCAPES'", "SELECT 'it\\'s;'", "SELECT 2"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sql_split_statements(c.input, c.dialect, c.escapes), c.expected) << c.input;
}

TEST(RedisCommandWords, QuotesEscapesAndErrors) {
  struct Case {
    std::string input;
    Texts expected;
  };
  const std::vector<Case> cases = {
      {"SET k \"hello world\"", {"SET", "k", "hello world"}},
      {"SET k 'it\\'s'", {"SET", "k", "it's"}},
      {"SET k a\\ b", {"SET", "k", "a b"}},
      {"SET k \"a;b\"", {"SET", "k", "a;b"}},
      {"SET k \"\"", {"SET", "k"}},
      {"ab\"c d\"e", {"abc de"}},
      {"GET a\\n", {"GET", "an"}},
      {"\"\"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_redis_command(c.input), c.expected) << c.input;
  for (const char* bad : {"SET k \"open", "SET k a\\", "GET 'x"}) {
    try {
      split_redis_command(bad);
      ADD_FAILURE() << bad;
    } catch (const util::Error& e) {
      EXPECT_STREQ(e.what(), "Redis 命令中的引号或转义符未闭合");
    }
  }
}

TEST(StatementTexts, RowReturningKeywordsAndQuotingForms) {
  EXPECT_TRUE(is_row_returning_sql("  SELECT 1"));
  EXPECT_TRUE(is_row_returning_sql("with x as (select 1) select * from x"));
  EXPECT_TRUE(is_row_returning_sql("Showcase"));
  EXPECT_TRUE(is_row_returning_sql("\u00a0pragma table_info(t)"));
  EXPECT_FALSE(is_row_returning_sql("-- totals\nSELECT 1"));
  EXPECT_FALSE(is_row_returning_sql("INSERT INTO t VALUES (1)"));
  EXPECT_FALSE(is_row_returning_sql("VALUES (1)"));

  EXPECT_EQ(quote_mysql_identifier("a`b"), "`a``b`");
  EXPECT_EQ(quote_mysql_identifier(""), "``");
  EXPECT_EQ(quote_double_quoted_identifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(pg_qualified_name("public", "we\"ird"), "\"public\".\"we\"\"ird\"");
  EXPECT_EQ(quote_sql_string_literal("o'k\\", true), "'o''k\\\\'");
  EXPECT_EQ(quote_sql_string_literal("o'k\\", false), "'o''k\\'");
}

TEST(StatementTexts, HistoryMasksPasswordsInStatements) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"CREATE USER 'u'@'%' IDENTIFIED BY 's3cret'", "CREATE USER 'u'@'%' IDENTIFIED BY '******'"},
      {"alter user u identified with mysql_native_password by 'x''y'",
       "alter user u identified with mysql_native_password by '******'"},
      {"SET PASSWORD FOR 'u'@'%' = PASSWORD('pw')",
       "SET PASSWORD FOR 'u'@'%' = PASSWORD('******')"},
      {"CREATE ROLE r LOGIN PASSWORD 'pw'", "CREATE ROLE r LOGIN PASSWORD '******'"},
      {"AUTH mypassword", "AUTH ******"},
      {"auth user \"my pw\"", "auth ******"},
      {"CONFIG SET requirepass newpw", "CONFIG SET requirepass ******"},
      {"config set masterauth x", "config set masterauth ******"},
      {"HELLO 2 AUTH default pw", "HELLO 2 AUTH default ******"},
      {"ACL SETUSER bob on >pw ~* +@all", "ACL SETUSER bob on >****** ~* +@all"},
      {"SELECT 'IDENTIFIED' FROM t", "SELECT 'IDENTIFIED' FROM t"},
      {"GET password", "GET password"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_statement_secrets(c.input), c.expected) << c.input;
}

TEST(ConnectSettings, ReadsDefaultsClampsAndRefusesBadValues) {
  json::Json record = {{"host", "  db.local "}, {"username", "root"},
                       {"port", "3306"},        {"connection_timeout", 0},
                       {"read_timeout", 10000}, {"keepalive_interval", -5},
                       {"password", " pw "}};
  auto mysql = mysql_connect_options(record);
  EXPECT_EQ(mysql.host, "db.local");
  EXPECT_EQ(mysql.port, 3306);
  EXPECT_EQ(mysql.connection_timeout, 1u);
  EXPECT_EQ(mysql.read_timeout, 3600u);
  EXPECT_EQ(mysql.write_timeout, 30u);
  EXPECT_EQ(mysql.keepalive_interval, 0u);
  EXPECT_EQ(mysql.password, " pw ");
  EXPECT_EQ(mysql.ssl_mode, "disabled");
  record["connection_timeout"] = 10000;
  record["keepalive_interval"] = 100000;
  EXPECT_EQ(mysql_connect_options(record).connection_timeout, 300u);
  EXPECT_EQ(mysql_connect_options(record).keepalive_interval, 86400u);
  record["password"] = "";
  EXPECT_EQ(mysql_connect_options(record).password, "");
  EXPECT_EQ(postgres_connect_params(record).password, std::nullopt);
  EXPECT_EQ(postgres_connect_params(record).port, 5432);
  EXPECT_EQ(redis_connect_params(record).port, 6379);

  struct Bad {
    json::Json record;
    std::string mysql, postgres, redis;
  };
  const std::vector<Bad> bad = {
      {{{"username", "u"}},
       "MySQL 主机地址不能为空",
       "PostgreSQL 主机地址不能为空",
       "Redis 主机地址不能为空"},
      {{{"host", "h"}, {"username", " "}, {"port", 0}},
       "MySQL 用户名不能为空",
       "PostgreSQL 用户名不能为空",
       "Redis 端口无效"},
      {{{"host", "h"}, {"username", "u"}, {"port", 70000}},
       "MySQL 端口无效",
       "PostgreSQL 端口无效",
       "Redis 端口无效"},
      // Numbers no integer reader takes are refused, never tried at the usual port.
      {{{"host", "h"}, {"username", "u"}, {"port", 9.3e18}},
       "MySQL 端口无效",
       "PostgreSQL 端口无效",
       "Redis 端口无效"},
      {{{"host", "h"}, {"username", "u"}, {"port", 18446744073709551615ull}},
       "MySQL 端口无效",
       "PostgreSQL 端口无效",
       "Redis 端口无效"},
      {{{"host", "h"}, {"username", "u"}, {"port", 3306.5}},
       "MySQL 端口无效",
       "PostgreSQL 端口无效",
       "Redis 端口无效"},
  };
  auto text = [](auto fn) {
    try {
      fn();
    } catch (const util::Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  for (const auto& b : bad) {
    EXPECT_EQ(text([&] { mysql_connect_options(b.record); }), b.mysql);
    EXPECT_EQ(text([&] { postgres_connect_params(b.record); }), b.postgres);
    EXPECT_EQ(text([&] { redis_connect_params(b.record); }), b.redis);
  }
}

TEST(ConnectSettings, RedisDatabaseNames) {
  EXPECT_EQ(redis_db_index("db3"), 3);
  EXPECT_EQ(redis_db_index("3"), 3);
  EXPECT_EQ(redis_db_index("+3"), 3);
  EXPECT_EQ(redis_db_index("db0"), 0);
  EXPECT_EQ(redis_db_index("db255"), 255);
  auto text = [](const std::string& name) {
    try {
      redis_db_index(name);
    } catch (const util::Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(text("db256"), "Redis 数据库索引超出范围：256");
  EXPECT_EQ(text("db300"), "Redis 数据库索引超出范围：300");
  EXPECT_EQ(redis_db_index("db00255"), 255);  // five digits at most, leading zeros too
  for (const char* invalid :
       {"db", "", "DB3", " 3", "db70000", "sales", "-1", "+", "db++3", "++3", "db000003", "3 "})
    EXPECT_EQ(text(invalid), std::string("Redis 数据库名称无效：") + invalid) << invalid;
}

TEST(SqliteFiles, FileCheckTextsAndValueConversion) {
  testing::TempDir dir;
  auto path = dir.path() / "data.SQLite3";
  std::ofstream(path).put('\0');
  std::filesystem::create_directory(dir.path() / "folder.db");
  std::ofstream(dir.path() / "notes.txt") << "x";
  EXPECT_EQ(sqlite_check_file(path.string()), path.string());
  auto text = [](const std::string& p) {
    try {
      sqlite_check_file(p);
    } catch (const util::Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(text("  "), "SQLite 需要选择数据库文件");
  EXPECT_EQ(text("  " + path.string()), "SQLite 文件不存在");  // the name as given
  EXPECT_EQ(text((dir.path() / "missing.db").string()), "SQLite 文件不存在");
  EXPECT_EQ(text((dir.path() / "folder.db").string()),
            "SQLite 仅允许选择数据库文件（不能选择目录）");
  EXPECT_EQ(text((dir.path() / "notes.txt").string()),
            "SQLite 仅允许选择 .db / .sqlite / .sqlite3 文件");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.db"));

  auto db = sqlite_open_read_write((dir.path() / "v.db").string());
  auto set = sqlite_rows_to_json(db,
                                 "SELECT 1 AS a, 2.5 AS b, 'x' AS c, x'00FF' AS d, NULL AS e, "
                                 "9e999 AS f, 3 AS a; SELECT 2");
  EXPECT_EQ(json::dump(set.columns_json()), R"x(["a","b","c","d","e","f","a (2)"])x");
  EXPECT_EQ(json::dump(set.rows_value()),
            R"x([{"a":1,"b":2.5,"c":"x","d":"AP8=","e":null,"f":null,"a (2)":3}])x");
  try {
    sqlite_rows_to_json(db, "SELECT ?");
    ADD_FAILURE();
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "Wrong number of parameters passed to query. Got 0, needed 1");
  }
}

// Parses one RESP2 reply the way the connection does and converts it.
std::string converted(const std::string& resp) {
  redisReader* reader = redisReaderCreate();
  redisReaderFeed(reader, resp.data(), resp.size());
  void* reply = nullptr;
  EXPECT_EQ(redisReaderGetReply(reader, &reply), REDIS_OK);
  redisReaderFree(reader);
  if (!reply) return "no reply";
  RedisReplyPtr owned(static_cast<redisReply*>(reply));
  return json::dump(redis_value_to_json(owned.get()));
}

TEST(RedisReplies, ConvertToJson) {
  EXPECT_EQ(converted("*2\r\n:1\r\n*2\r\n$1\r\nx\r\n$-1\r\n"), R"([1,["x",null]])");
  EXPECT_EQ(converted("$1\r\n\x80\r\n"), R"("gA==")");
  EXPECT_EQ(converted("+OK\r\n"), R"("OK")");
  EXPECT_EQ(converted("+PONG\r\n"), R"("PONG")");
  EXPECT_EQ(converted("*0\r\n"), "[]");
  EXPECT_EQ(converted("-ERR wrong number of arguments\r\n"),
            R"({"error":"ResponseError: wrong number of arguments"})");
  EXPECT_EQ(converted("-NOPERM no rights\r\n"), R"({"error":"NoPerm: no rights"})");
  EXPECT_EQ(converted("-WRONGTYPE Operation\r\n"), R"({"error":"WRONGTYPE: Operation"})");
  EXPECT_EQ(converted("-CUSTOM\r\n"), R"({"error":"CUSTOM"})");
}

// A reply read as it arrives gives the rows the whole reply would, however its bytes are cut,
// and keeps the first error reply, nested ones too.
TEST(RedisReplyRows, RowsAsTheReplyArrivesInPiecesOfAnySize) {
  struct Case {
    const char* what;
    std::string resp;
    std::string rows;
    std::string error;
  } cases[] = {
      {"elements of an array", "*4\r\n$5\r\nplain\r\n:7\r\n$-1\r\n+OK\r\n",
       R"([{"result":"plain"},{"result":7},{"result":null},{"result":"OK"}])", ""},
      {"an array inside the reply is one value", "*2\r\n:1\r\n*3\r\n$1\r\nx\r\n$-1\r\n*0\r\n",
       R"([{"result":1},{"result":["x",null,[]]}])", ""},
      {"a value alone", ":-12\r\n", R"([{"result":-12}])", ""},
      {"bytes that are not UTF-8", "$1\r\n\x80\r\n", R"([{"result":"gA=="}])", ""},
      {"a bulk string holding CR LF", "$4\r\na\r\nb\r\n", R"([{"result":"a\r\nb"}])", ""},
      {"an empty array", "*0\r\n", "[]", ""},
      {"a nil array", "*-1\r\n", R"([{"result":null}])", ""},
      {"an error", "-ERR wrong number\r\n", "[]", "ERR wrong number"},
      {"control bytes and quotes, alone and in an array",
       "*2\r\n$3\r\n\x01\"\n\r\n*2\r\n$2\r\n\x1f\\\r\n+say \"hi\"\r\n",
       R"([{"result":"\u0001\"\n"},{"result":["\u001f\\","say \"hi\""]}])", ""},
      {"the first of the nested errors", "*3\r\n+OK\r\n*1\r\n-WRONGTYPE first\r\n-ERR second\r\n",
       R"([{"result":"OK"}])", "WRONGTYPE first"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {c.resp.size(), std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      RowsWriter writer({"result"});
      RedisReplyRows reply(writer);
      for (std::size_t at = 0; at < c.resp.size(); at += piece) {
        EXPECT_FALSE(reply.done());
        reply.feed(std::string_view(c.resp).substr(at, piece));
      }
      EXPECT_TRUE(reply.done());
      EXPECT_EQ(reply.error().value_or(""), c.error);
      EXPECT_EQ(writer.finish().joined(), c.rows);
    }
  }
  // Bytes past the reply's end are not taken.
  RowsWriter writer({"result"});
  RedisReplyRows reply(writer);
  EXPECT_EQ(reply.feed("+OK\r\n+NEXT\r\n"), 5u);
}

// A reply whose text cannot fit the budget is refused on the line that tells it, before any of
// it is held: a count whose least text passes it, a bulk string claimed longer.
TEST(RedisReplyRows, CountsAndLengthsPastTheBudgetAreRefusedOnTheirLine) {
  const std::string over = "Redis reply larger than " + std::to_string(kRedisReplyBudget) + " bytes";
  for (const char* resp : {"*1000000000\r\n", "*1\r\n*300000000\r\n", "*2\r\n:1\r\n$536870911\r\nab",
                           "$2147483648\r\n", "*1\r\n$9223372036854775807\r\n",
                           "*4294967296\r\n"}) {
    SCOPED_TRACE(resp);
    RowsWriter writer({"result"});
    RedisReplyRows reply(writer);
    try {
      reply.feed(resp);
      ADD_FAILURE() << "accepted";
    } catch (const util::Error& e) {
      EXPECT_EQ(std::string(e.what()), over);
    }
  }
}

TEST(RedisReplyRows, MalformedRepliesFailWithTheProtocolText) {
  const std::pair<std::string, std::string> cases[] = {
      {"?\r\n", "Protocol error, got \"?\" as reply type byte"},
      {":12x\r\n", "Bad integer value"},
      {"$-2\r\n", "Bulk string length out of range"},
      {"*x\r\n", "Bad multi-bulk length"},
      {"$2\r\nabcd", "Protocol error, got \"d\" as reply type byte"},
      {"*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n",
       "No support for nested multi bulk replies with depth > 7"},
  };
  for (const auto& [resp, text] : cases) {
    SCOPED_TRACE(resp);
    RowsWriter writer({"result"});
    RedisReplyRows reply(writer);
    try {
      reply.feed(resp);
      ADD_FAILURE() << "accepted";
    } catch (const util::Error& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}


// The clients' own command lines come alone, never glued to the statement after them; COPY's
// data lines go with their statement; LATIN1 bytes never take a quote along.
TEST(SqlScanner, ClientCommandsCopyDataAndBytesAsTheClientsReadThem) {
  struct Expected {
    bool command;
    std::string text;
    std::string copy;  // "-" for none
  };
  struct Case {
    SqlDialect dialect;
    std::string input;
    std::vector<Expected> pieces;
  };
  const auto pg = SqlDialect::postgresql;
  const auto my = SqlDialect::mysql;
  const std::vector<Case> cases = {
      {pg,
       "\\restrict abc\nSET statement_timeout = 0;\n\\d t\nCREATE TABLE t (a int);\n",
       {{true, "\\restrict abc", "-"},
        {false, "SET statement_timeout = 0", "-"},
        {true, "\\d t", "-"},
        {false, "CREATE TABLE t (a int)", "-"}}},
      {pg,
       "COPY public.t (a, b) FROM stdin;\n1\tx;y\n2\t\\N\n\\.\nSELECT 1;\n",
       {{false, "COPY public.t (a, b) FROM stdin", "1\tx;y\n2\t\\N\n"}, {false, "SELECT 1", "-"}}},
      {pg, "COPY t FROM STDIN;\n1\n", {{false, "COPY t FROM STDIN", "1\n"}}},
      // No line after it: no rows given, so none are sent (the server's COPY is refused).
      {pg, "COPY t FROM STDIN;", {{false, "COPY t FROM STDIN", "-"}}},
      {pg, "COPY t TO STDOUT;\nSELECT 1;", {{false, "COPY t TO STDOUT", "-"}, {false, "SELECT 1", "-"}}},
      {pg,
       "SELECT 1 AS x \\gset\n\\if :x\n\\quit\n\\endif\nSELECT 2;",
       {{false, "SELECT 1 AS x", "-"},
        {true, "\\if :x", "-"},
        {true, "\\quit", "-"},
        {true, "\\endif", "-"},
        {false, "SELECT 2", "-"}}},
      {my,
       "source other.sql\nUSE db;\n\\. more.sql\nSELECT 1;\nquit\n",
       {{true, "source other.sql", "-"},
        {false, "USE db", "-"},
        {true, "\\. more.sql", "-"},
        {false, "SELECT 1", "-"},
        {true, "quit", "-"}}},
      // The client's `use` without a delimiter is its line alone.
      {my, "use db\nSELECT 1;", {{true, "use db", "-"}, {false, "SELECT 1", "-"}}},
      // A column named status on a line of its own is no command: the statement had begun.
      {my, "SELECT\nstatus\nFROM t;", {{false, "SELECT\nstatus\nFROM t", "-"}}},
      {my, "INSERT INTO t VALUES ('caf\xE9');\nSELECT '\xE9';", {{false, "INSERT INTO t VALUES ('caf\xE9')", "-"}, {false, "SELECT '\xE9'", "-"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    SqlScanner scanner(c.input, c.dialect, c.dialect == my, true);
    ScriptPiece piece;
    std::size_t i = 0;
    while (scanner.next(piece)) {
      ASSERT_LT(i, c.pieces.size()) << piece.text;
      EXPECT_EQ(piece.kind == ScriptPiece::Kind::client_command, c.pieces[i].command) << piece.text;
      EXPECT_EQ(piece.text, c.pieces[i].text);
      EXPECT_EQ(piece.copy_data ? std::string(*piece.copy_data) : "-", c.pieces[i].copy);
      ++i;
    }
    EXPECT_EQ(i, c.pieces.size());
  }
  // psql's variables are put in as psql puts them.
  ClientVariables vars{{"name", "it's"}, {"n", "7"}};
  SqlScanner scanner("SELECT :n, :'name', :\"name\", :{?n}, :{?m}, :m, 1::int;", pg, false, true,
                     &vars);
  ScriptPiece piece;
  ASSERT_TRUE(scanner.next(piece));
  EXPECT_EQ(piece.text, "SELECT 7, 'it''s', \"it's\", TRUE, FALSE, :m, 1::int");
}

}  // namespace
}  // namespace halcyra::db_client
