// A query's reply sent while its rows are read: the text that went out early and the command's
// value after it are, together, the reply the command answers whole, byte for byte, for every
// kind of value of each server and at the edges of the blocks the rows go out in; a failure
// after the beginning went out (a server's error, the read time limit, a cancel) ends the text
// as that failure; a caller gone stops the read at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <unistd.h>

#include "db/connection.hpp"
#include "features/db_client/servers.hpp"
#include "features/db_client/values.hpp"
#include "json/last_value_wins.hpp"
#include "tests/features/db_client/db_client_fixture.hpp"
#include "tests/features/db_client/stand_in_peer.hpp"
#include "tests/features/db_client/test_services.hpp"

namespace halcyra::db_client {
namespace {

using test::DbClientApp;
using test::server_form;
using namespace std::chrono_literals;

// What a way out that sends replies early receives: every part, or only how much of it came
// past `keep` bytes; `gone_after` sends are taken, later ones find the caller gone.
struct Outlet final : ipc::ReplyOutlet {
  std::string text;
  std::size_t bytes = 0;
  std::size_t sends = 0;
  std::size_t keep = std::numeric_limits<std::size_t>::max();
  std::size_t gone_after = std::numeric_limits<std::size_t>::max();
  std::stop_source gone;  // the caller's leaving, raised by the test
  std::stop_token caller_gone() override { return gone.get_token(); }
  bool send(std::string_view part) override {
    if (sends >= gone_after) return false;
    ++sends;
    bytes += part.size();
    if (text.size() < keep) text.append(part.substr(0, keep - text.size()));
    return true;
  }
};

struct Ran {
  std::string early;  // what went out while the rows were read
  std::string text;   // that and the command's value after it
};

std::string zero_durations(std::string text) {
  static const std::regex duration(R"("duration_ms":\d+)");
  return std::regex_replace(text, duration, R"("duration_ms":0)");
}

Ran run(DbClientApp& t, std::int64_t id, const std::string& sql, const json::Json& db_name,
        Outlet* outlet) {
  ipc::Request request;
  request.command = "db_client_run_query";
  request.payload =
      ipc::Payload::from_json({{"connectionId", id}, {"dbName", db_name}, {"sqlText", sql}});
  request.outlet = outlet;
  ipc::Reply reply = t.app.invoker().invoke_and_wait(std::move(request));
  EXPECT_TRUE(reply.ok) << reply.text().substr(0, 300);
  Ran ran;
  if (outlet) ran.early = outlet->text;
  ran.text = zero_durations(ran.early + reply.text());
  return ran;
}

struct Sqlite {
  std::filesystem::path file = std::filesystem::temp_directory_path() /
                               ("streamed_reply_" + std::to_string(getpid()) + ".db");
  Sqlite() { db::Connection::open(file.string()).close(); }
  ~Sqlite() { std::filesystem::remove(file); }
  json::Json form() const { return {{"name", "s"}, {"type", "sqlite"}, {"host", file.string()}}; }
};

// One query for each server whose test server runs (an empty text: none for that server).
struct ServerQuery {
  const char* what;
  json::Json form;
  json::Json db;
  std::string sql;
};
std::vector<ServerQuery> server_queries(const Sqlite& sqlite, std::string sqlite_sql,
                                        std::string mysql_sql, std::string postgres_sql,
                                        std::string redis_sql = "") {
  std::vector<ServerQuery> out = {{"sqlite", sqlite.form(), nullptr, std::move(sqlite_sql)}};
  if (test::services_ready("MYSQL") && !mysql_sql.empty())
    out.push_back({"mysql", server_form("MYSQL", "mysql"), "mysql", std::move(mysql_sql)});
  if (test::services_ready("POSTGRES") && !postgres_sql.empty())
    out.push_back({"postgresql", server_form("POSTGRES", "postgresql"), nullptr,
                   std::move(postgres_sql)});
  if (test::services_ready("REDIS") && !redis_sql.empty())
    out.push_back({"redis", server_form("REDIS", "redis"), "db10", std::move(redis_sql)});
  return out;
}

// The sink's parts, the rows' rest and the whole text of a writer without a sink, for rows of
// one cell each.
struct Written {
  std::vector<std::string> parts;
  std::string rest;
  std::string whole;
};

Written write_rows(const std::vector<std::string>& columns, const std::vector<std::string>& cells) {
  struct Parts final : RowsWriter::Sink {
    std::vector<std::string> got;
    void rows(const std::vector<std::string>&,
              const std::vector<std::string_view>& pieces) override {
      got.emplace_back();
      for (std::string_view piece : pieces) got.back() += piece;
    }
  } parts;
  RowsWriter sent(columns, &parts), kept(columns);
  for (RowsWriter* w : {&sent, &kept})
    for (const std::string& cell : cells) {
      w->begin_row();
      for (std::size_t c = 0; c < columns.size(); ++c) w->text(c, cell);
      w->end_row();
    }
  return {parts.got, sent.finish().joined(), kept.finish().joined()};
}

TEST(StreamedReply, RowsGoOutInBlocksOfWholeRowsAtAndAroundTheBlockSize) {
  const std::size_t block = RowsWriter::kSentBlockBytes;
  // Rows of {"v":"..."} with a comma before every row but the first, after the array's '[':
  // `fill` rows of 255 bytes fill a block exactly.
  const std::string exact(247, 'x');
  const std::size_t fill = block / 256;
  ASSERT_EQ(1 + fill * (8 + exact.size()) + fill - 1, block);
  auto rows = [&](std::size_t n) { return std::vector<std::string>(n, exact); };
  struct Case {
    const char* what;
    std::vector<std::string> columns;
    std::vector<std::string> cells;
    std::size_t parts;
  };
  const Case cases[] = {
      {"no rows", {"v"}, {}, 0},
      {"one row", {"v"}, {"a"}, 0},
      {"a row short of a block", {"v"}, rows(fill - 1), 0},
      {"exactly a block", {"v"}, rows(fill), 1},
      {"a row past a block", {"v"}, rows(fill + 1), 1},
      {"many blocks", {"v"}, rows(9 * fill + fill / 2), 9},
      {"a row of several blocks, cut as it is written",
       {"v"},
       {"a", std::string(3 * block, 'y'), "b"},
       1},
      {"a name given twice, each cell under a name of its own", {"v", "v"}, rows(2 * fill + 3), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Written w = write_rows(c.columns, c.cells);
    std::string joined;
    for (const std::string& part : w.parts) {
      joined += part;
      // Every part ends after a whole row, so a failure can close the array after it.
      EXPECT_EQ(part.back(), '}');
    }
    if (!w.parts.empty()) {
      EXPECT_EQ(joined.front(), '[');
    }
    EXPECT_EQ(w.parts.size(), c.parts);
    for (const std::string& part : w.parts) EXPECT_GE(part.size(), block);
    EXPECT_EQ(joined + w.rest, w.whole);
  }
  // A result of exactly a block leaves only the array's end.
  EXPECT_EQ(write_rows({"v"}, rows(fill)).rest, "]");
}

// The replies of the value kinds the reply tests pin, each row repeated until the result is
// several blocks long: sent early and after, the text is the one answered whole.
TEST(StreamedReply, EveryKindOfValueGoesOutAsTheWholeReplyHasIt) {
  DbClientApp t;
  Sqlite sqlite;
  const std::vector<ServerQuery> cases = server_queries(
      sqlite,
      "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 20000) "
      "SELECT NULL AS n, g AS i, -9223372036854775808 AS lo, g / 7.0 AS f, 1e300 * 1e300 AS inf, "
      "-0.0 AS negzero, 'a\"b\\c' || char(10) || char(1) || '/é中' AS t, "
      "CAST(x'ff61' AS TEXT) AS bad_utf8, x'00ff41' AS b, datetime('2024-02-29 13:45:00') AS ts, "
      "'first' AS dup, 'last' AS dup FROM s",
      "SELECT NULL AS n, seq AS i, -9223372036854775808 AS lo, seq / 7 AS f, 1e16 AS big, "
      "CONCAT('a\"b\\\\c', CHAR(10), CHAR(1), '/é中') AS t, X'00FF41' AS b, X'68C3A9' AS u, "
      "TIMESTAMP '2024-02-29 13:45:00' + INTERVAL seq SECOND AS ts, 'first' AS dup, "
      "'last' AS dup FROM seq_1_to_20000",
      "SELECT NULL AS n, g AS i, (g / 7.0)::float8 AS f, g / 3.0 AS num, g % 2 = 0 AS yes, "
      "E'a\"b\\\\c\\n\\x01/é中' AS t, '\\x00ff41'::bytea AS b, "
      "TIMESTAMPTZ '2024-02-29 13:45:00+00' + g * INTERVAL '1 s' AS ts, ARRAY[g, -g] AS arr, "
      "'{\"k\": [1, null]}'::jsonb AS doc, 'first' AS dup, 'last' AS dup "
      "FROM generate_series(1, 20000) g",
      "EVAL \"local t={} for i=1,200000 do t[#t+1]='é\\\"'..i end return t\" 0");
  for (const ServerQuery& c : cases) {
    SCOPED_TRACE(c.what);
    std::int64_t id = t.create(c.form);
    Outlet outlet;
    Ran streamed = run(t, id, c.sql, c.db, &outlet);
    Ran whole = run(t, id, c.sql, c.db, nullptr);
    EXPECT_GT(outlet.sends, 2u) << "the rows did not go out early";
    EXPECT_EQ(streamed.early.rfind(R"({"success":true,"data":{"kind":"result")", 0), 0u);
    EXPECT_EQ(streamed.text.size(), whole.text.size());
    EXPECT_TRUE(streamed.text == whole.text) << "the texts part at byte "
        << std::mismatch(streamed.text.begin(), streamed.text.end(), whole.text.begin()).first -
               streamed.text.begin();
  }
  // Small results and runs of several statements are answered whole.
  json::Json form = sqlite.form();
  form["name"] = "whole";
  std::int64_t id = t.create(form);
  for (const char* sql : {"SELECT 1 AS a", "SELECT 1 AS a; SELECT randomblob(400000) AS b"}) {
    Outlet outlet;
    Ran ran = run(t, id, sql, nullptr, &outlet);
    EXPECT_EQ(outlet.sends, 0u) << sql;
    EXPECT_EQ(ran.text.rfind(R"({"success":true)", 0), 0u) << sql;
  }
}

// The failure as a reader of the text takes it, and as the reply answered whole says it.
void expect_failure_after_rows(DbClientApp& t, std::int64_t id, const std::string& sql,
                               const json::Json& db, const std::string& error) {
  Outlet outlet;
  Ran streamed = run(t, id, sql, db, &outlet);
  EXPECT_GT(outlet.sends, 2u) << "the rows did not go out before the failure";
  EXPECT_EQ(streamed.text.rfind(R"({"success":true,"data":{"kind":"result")", 0), 0u);
  json::Json read = json::parse_last_value_wins(streamed.text);
  EXPECT_EQ(read, json::Json({{"success", false}, {"data", nullptr}, {"error", error}}))
      << streamed.text.substr(streamed.text.size() - 300);
  Ran whole = run(t, id, sql, db, nullptr);
  EXPECT_EQ(json::parse_last_value_wins(whole.text),
            json::Json({{"success", false}, {"error", error}}));
}

TEST(StreamedReply, AServersErrorAfterTheFirstBlocksEndsTheTextAsThatFailure) {
  DbClientApp t;
  if (test::services_ready("POSTGRES"))
    expect_failure_after_rows(
        t, t.create(server_form("POSTGRES", "postgresql")),
        "SELECT g, repeat('x', 200) AS pad, 1 / (g - 20000) AS q FROM generate_series(1, 40000) g",
        nullptr, "ERROR:  division by zero");
  if (test::services_ready("MYSQL"))
    expect_failure_after_rows(
        t, t.create(server_form("MYSQL", "mysql")),
        "SELECT seq, REPEAT('x', 200) AS pad, IF(seq < 20000, 1, (SELECT 1 UNION SELECT 2)) AS q "
        "FROM seq_1_to_40000",
        "mysql", "Subquery returns more than 1 row");
}

// A reader held at row 12,000 (past a few blocks) until the test lets it go: the row waits for an advisory lock
// another connection holds.
struct HeldRead {
  PostgresConnection holder;
  static constexpr const char* kSql =
      "SELECT g, repeat('x', 200) AS pad, CASE WHEN g = 12000 THEN pg_advisory_lock(913607) END "
      "AS waited FROM generate_series(1, 24000) g";
  HeldRead() {
    holder = postgres_connect(test::postgres_server_params(), std::string("postgres"));
    postgres_rows_to_json(holder.get(), "SELECT pg_advisory_lock(913607)");
  }
  ~HeldRead() { postgres_rows_to_json(holder.get(), "SELECT pg_advisory_unlock_all()"); }
  // Cancels the waiting statement once it waits (bounded: about 30 s).
  bool cancel_when_waiting() {
    for (int i = 0; i < 3000; ++i) {
      RowSet set = postgres_rows_to_json(
          holder.get(),
          "SELECT pg_cancel_backend(pid) AS c FROM pg_stat_activity WHERE wait_event_type = "
          "'Lock' AND query LIKE '%913607) END%' AND pid <> pg_backend_pid()");
      if (set.row_count != 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST(StreamedReply, TheReadTimeLimitAndACancelInTheMiddleEndTheTextAsThatFailure) {
  ASSERT_TRUE(test::services_ready("POSTGRES")) << "PostgreSQL test server not running";
  DbClientApp t;
  json::Json form = server_form("POSTGRES", "postgresql");
  form["read_timeout"] = 1;
  {
    HeldRead held;
    expect_failure_after_rows(
        t, t.create(form), HeldRead::kSql, nullptr,
        "PostgreSQL server sent nothing for 1 s; the statement was cancelled at the server");
  }
  form["name"] = "no time limit";
  form.erase("read_timeout");
  std::int64_t id = t.create(form);
  HeldRead held;
  bool cancelled = false;
  std::thread cancel([&] { cancelled = held.cancel_when_waiting(); });
  Outlet outlet;
  Ran streamed = run(t, id, HeldRead::kSql, nullptr, &outlet);
  cancel.join();
  ASSERT_TRUE(cancelled);
  EXPECT_GT(outlet.sends, 2u);
  EXPECT_EQ(json::parse_last_value_wins(streamed.text),
            json::Json({{"success", false},
                        {"data", nullptr},
                        {"error", "ERROR:  canceling statement due to user request"}}));
}

// A caller gone after the first blocks stops a read of a hundred million rows at once, and the
// history says why.
TEST(StreamedReply, ACallerGoneStopsTheReadAtOnce) {
  DbClientApp t;
  Sqlite sqlite;
  const std::vector<ServerQuery> cases = server_queries(
      sqlite,
      "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 100000000) "
      "SELECT g, 'pad-' || g AS pad FROM s",
      "SELECT seq, CONCAT('pad-', seq) AS pad FROM seq_1_to_100000000",
      // In the select list the series is made as it is read, not first whole.
      "SELECT g, 'pad-' || g AS pad FROM (SELECT generate_series(1, 100000000) AS g) s");
  for (const ServerQuery& c : cases) {
    SCOPED_TRACE(c.what);
    std::int64_t id = t.create(c.form);
    Outlet outlet;
    outlet.gone_after = 3;
    const auto start = std::chrono::steady_clock::now();
    run(t, id, c.sql, c.db, &outlet);
    // The whole read would take a minute or more; a stop costs what the server takes to hear of it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    json::Json history = t.history(id);
    ASSERT_TRUE(history.is_array() && !history.empty()) << json::dump(history);
    EXPECT_EQ(history[0].value("error_message", ""), "调用方已断开连接，查询已停止")
        << json::dump(history[0]);
  }
}

// A stand-in server that, once asked, sends what `more` makes again and again until the
// client's end makes a send fail, and notes when that was.
struct Unending {
  std::atomic<bool> ended{false};
  std::atomic<std::int64_t> ended_at{0};  // steady clock, ms
  void end() {
    ended_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
    ended = true;
  }
};

// A PostgreSQL server answering a query with NOTICE messages and nothing else.
void notice_flood(int fd, const std::atomic<bool>& done, Unending& peer) {
  test::postgres_login_and_query(fd);
  std::string notice = std::string("SNOTICE") + '\0' + "C00000" + '\0' + "Mflood" + '\0' + '\0';
  std::string batch;
  for (int i = 0; i < 2000; ++i) batch += test::message('N', notice);
  // Ten seconds of it at most, so a read that misses its caller's leaving still ends (at its
  // read time limit) and fails the test instead of holding it.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !done && std::chrono::steady_clock::now() < until;)
    if (!test::send_all(fd, batch)) return peer.end();
}

// A MySQL server answering with a row whose packet comes a byte a second.
void mysql_dribble(int fd, const std::atomic<bool>& done, Unending& peer) {
  if (!test::mysql_login_and_query(fd)) return;
  std::string head = test::mysql_packet(1, "\x01") + test::mysql_packet(2, test::mysql_column("a")) +
                     test::mysql_packet(3, test::kMysqlEof) + test::mysql_packet(4, "");
  head[head.size() - 4] = 100;  // a row of 100 bytes, sent one by one
  if (!test::send_all(fd, head)) return peer.end();
  for (int i = 0; i < 15 && !done; ++i) {
    std::this_thread::sleep_for(1s);
    if (!test::send_all(fd, "\x01")) return peer.end();
  }
}

// A caller gone while its server sends no rows at all (a NOTICE flood, a byte a second,
// silence, a long local query): the read notices within about a second, ends its server's
// connection and says why in the history.
TEST(StreamedReply, ACallerGoneStopsAReadThatSendsNoRows) {
  DbClientApp t;
  Sqlite sqlite;
  std::vector<ServerQuery> cases = server_queries(
      sqlite,
      "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 10000000000) "
      "SELECT count(*) FROM s",
      "SELECT SLEEP(60)", "SELECT pg_sleep(60)", "BLPOP halcyra-never-pushed 60");
  Unending flood_peer, dribble_peer;
  test::Peer flood([&](int fd, const std::atomic<bool>& done) { notice_flood(fd, done, flood_peer); });
  test::Peer dribble(
      [&](int fd, const std::atomic<bool>& done) { mysql_dribble(fd, done, dribble_peer); });
  auto stand_in = [](const char* type, std::uint16_t port) {
    return json::Json{{"name", std::string("stand-in ") + type}, {"type", type},
                      {"host", "127.0.0.1"},  {"port", port},
                      {"username", "u"},       {"password", "pw"},
                      {"save_password", true}, {"read_timeout", 5}};
  };
  cases.push_back({"a NOTICE flood", stand_in("postgresql", flood.port()), "db", "SELECT 1"});
  cases.push_back({"a byte a second", stand_in("mysql", dribble.port()), "db", "SELECT 1"});
  std::map<std::string, Unending*> peers = {{"a NOTICE flood", &flood_peer},
                                            {"a byte a second", &dribble_peer}};
  for (const ServerQuery& c : cases) {
    SCOPED_TRACE(c.what);
    std::int64_t id = t.create(c.form);
    Outlet outlet;
    std::optional<Ran> ran;
    std::thread query([&] { ran = run(t, id, c.sql, c.db, &outlet); });
    // The read under way, with nothing sent to the caller.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(outlet.sends, 0u);
    const auto left = std::chrono::steady_clock::now();
    outlet.gone.request_stop();
    query.join();
    const auto took = std::chrono::steady_clock::now() - left;
    // Within a second of the leaving, plus what a loaded machine takes to wake, and for the
    // MySQL stand-in (which takes no second connection for the statement's KILL QUERY) the
    // cancel's own limit.
    EXPECT_LT(took, std::string(c.what) == "a byte a second" ? 3s + kServerCancelLimit : 3s);
    std::printf("%s: stopped %lld ms after the caller left\n", c.what,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    json::Json history = t.history(id);
    ASSERT_TRUE(history.is_array() && !history.empty()) << json::dump(history);
    EXPECT_EQ(history[0].value("error_message", ""), "调用方已断开连接，查询已停止")
        << json::dump(history[0]);
    if (auto peer = peers.find(c.what); peer != peers.end()) {
      // The server's connection is ended: its next send fails (bounded wait).
      for (int i = 0; i < 150 && !peer->second->ended; ++i) std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(peer->second->ended);
      const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               left.time_since_epoch())
                               .count();
      EXPECT_LT(peer->second->ended_at - left_ms, 15000);
    }
  }
}

// A catalogue read is cut the same way: the list of databases from a server that floods
// notices ends once its caller is gone, and the server's connection with it.
TEST(StreamedReply, ACallerGoneStopsACatalogueRead) {
  DbClientApp t;
  Unending flood_peer;
  test::Peer flood([&](int fd, const std::atomic<bool>& done) { notice_flood(fd, done, flood_peer); });
  const std::int64_t id = t.create({{"name", "flooding catalogue"}, {"type", "postgresql"},
                                    {"host", "127.0.0.1"},          {"port", flood.port()},
                                    {"username", "u"},              {"password", "pw"},
                                    {"save_password", true},        {"read_timeout", 5}});
  Outlet outlet;
  std::optional<ipc::Reply> reply;
  std::thread read([&] {
    ipc::Request request;
    request.command = "db_client_get_databases";
    request.payload = ipc::Payload::from_json({{"connectionId", id}});
    request.outlet = &outlet;
    reply = t.app.invoker().invoke_and_wait(std::move(request));
  });
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(flood_peer.ended);
  const auto left = std::chrono::steady_clock::now();
  outlet.gone.request_stop();
  read.join();
  EXPECT_LT(std::chrono::steady_clock::now() - left, 3s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text().find(R"("success":true)"), std::string::npos) << reply->text();
  for (int i = 0; i < 150 && !flood_peer.ended; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(flood_peer.ended);
}

}  // namespace
}  // namespace halcyra::db_client
