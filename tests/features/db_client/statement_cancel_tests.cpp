// A statement whose caller leaves is ended at its server, not only its connection cut: a query,
// a table preview and an executed script file of the real test servers (PostgreSQL's pg_sleep,
// MariaDB's BENCHMARK) are gone from the server's own list of statements within 20 s of the
// caller's leaving, and a change whose caller left commits nothing (a MariaDB UPDATE waiting on
// a row lock, a PostgreSQL INSERT fed by a pg_sleep); a connection test ends with its caller.
// The cancel itself: its key read only from a libpq cancel object of the known layout, and a
// server that never takes it holds it no longer than its limit.
// The calls go as the bridge makes them: through the invoker with a way out whose caller the
// test makes leave.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "features/db_client/servers.hpp"
#include "ipc/invoke.hpp"
#include "tests/features/db_client/db_client_fixture.hpp"
#include "tests/features/db_client/leaving_caller.hpp"
#include "tests/features/db_client/stand_in_peer.hpp"
#include "tests/features/db_client/test_services.hpp"
#include "tests/support/silent_server.hpp"

namespace halcyra::db_client {
namespace {

using test::call_and_leave;
using test::DbClientApp;
using test::marker;
using test::mysql_list;
using test::postgres_list;
using test::server_form;
using test::ServerList;
using test::within;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StatementCancel, AStatementWhoseCallerLeftIsGoneFromItsServerWithinTwentySeconds) {
  ASSERT_TRUE(test::services_ready("POSTGRES")) << "PostgreSQL test server not running";
  ASSERT_TRUE(test::services_ready("MYSQL")) << "MariaDB test server not running";
  DbClientApp t;
  const std::int64_t postgres = t.create(server_form("POSTGRES", "postgresql"));
  json::Json mysql_form = server_form("MYSQL", "mysql");
  mysql_form["name"] = test::unique("mysql-cancel");
  const std::int64_t mysql = t.create(mysql_form);
  ServerList postgres_server = postgres_list();
  ServerList mysql_server = mysql_list();
  const std::filesystem::path scripts =
      std::filesystem::temp_directory_path() / ("statement_cancel_" + std::to_string(getpid()));
  std::filesystem::create_directories(scripts);
  // A view whose rows take ten minutes, for the preview.
  const std::string view = marker("view");
  postgres_server.run("CREATE VIEW " + view + " AS SELECT 1 AS slept FROM pg_sleep(600)");

  struct Case {
    const char* what;
    ServerList& server;
    std::string marker;
    std::string command;
    json::Json args;
  };
  std::vector<Case> cases;
  auto query = [&](const char* what, ServerList& server, std::int64_t id, json::Json db,
                   const std::string& sql_of_marker) {
    const std::string m = marker("query");
    cases.push_back({what, server, m, "db_client_run_query",
                     {{"connectionId", id}, {"dbName", db}, {"sqlText", sql_of_marker + m}}});
  };
  auto script = [&](const char* what, ServerList& server, std::int64_t id, const char* db,
                    const std::string& sql_of_marker) {
    const std::string m = marker("script");
    const std::filesystem::path file = scripts / (m + ".sql");
    std::ofstream(file) << sql_of_marker << m << ";\n";
    cases.push_back({what, server, m, "db_client_execute_sql_file",
                     {{"connectionId", id}, {"dbName", db}, {"filePath", file.string()}}});
  };
  query("pg_sleep(600)", postgres_server, postgres, nullptr, "SELECT pg_sleep(600) AS ");
  query("BENCHMARK", mysql_server, mysql, "mysql",
        "SELECT BENCHMARK(5000000000, SHA2('halcyra', 512)) AS ");
  script("pg_sleep(600) of a script file", postgres_server, postgres, "postgres",
         "SELECT pg_sleep(600) AS ");
  script("BENCHMARK of a script file", mysql_server, mysql, "mysql",
         "SELECT BENCHMARK(5000000000, SHA2('halcyra', 512)) AS ");
  cases.push_back({"the preview of a view that sleeps", postgres_server, view,
                   "db_client_get_table_preview",
                   {{"connectionId", postgres}, {"dbName", "postgres"}, {"tableName", view},
                    {"schema", "public"}}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    call_and_leave(t, c.command, c.args, 1500ms);
    const auto left = Clock::now();
    EXPECT_TRUE(within(20s, [&] { return c.server.count(c.marker) == 0; }))
        << "still running at the server";
    std::printf("%s: gone from the server %lld ms after the caller left\n", c.what,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - left)
                        .count()));
  }
  postgres_server.run("DROP VIEW IF EXISTS " + view);
  std::filesystem::remove_all(scripts);
}

// A change whose caller left commits nothing: a MariaDB UPDATE that waits on a row another
// connection holds changes nothing once the row is let go, and a PostgreSQL INSERT whose rows
// come after a pg_sleep inserts none.
TEST(StatementCancel, AChangeWhoseCallerLeftCommitsNothing) {
  ASSERT_TRUE(test::services_ready("POSTGRES")) << "PostgreSQL test server not running";
  ASSERT_TRUE(test::services_ready("MYSQL")) << "MariaDB test server not running";
  DbClientApp t;
  {
    SCOPED_TRACE("a MariaDB UPDATE waiting on a row lock");
    ServerList setup = mysql_list();
    ServerList holder = mysql_list();
    const std::string db = marker("db");
    setup.run("CREATE DATABASE " + db);
    setup.run("CREATE TABLE " + db + ".t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB");
    setup.run("INSERT INTO " + db + ".t VALUES (1, 1)");
    holder.run("START TRANSACTION");
    holder.run("SELECT v FROM " + db + ".t WHERE id = 1 FOR UPDATE");
    json::Json form = server_form("MYSQL", "mysql");
    form["name"] = test::unique("mysql-lock");
    const std::int64_t id = t.create(form);
    const std::string m = marker("update");
    halcyra::testing::LeavingCall call(
        t.app.invoker(), "db_client_run_query",
        {{"connectionId", id},
         {"dbName", db},
         {"sqlText", "UPDATE t SET v = 2 WHERE id = 1 AND '" + m + "' <> ''"}});
    EXPECT_TRUE(within(20s, [&] { return setup.count(m) == 1; })) << "the UPDATE never waited";
    call.leave();
    call.result();
    EXPECT_TRUE(within(20s, [&] { return setup.count(m) == 0; })) << "the UPDATE still waits";
    holder.run("COMMIT");  // the row let go
    std::this_thread::sleep_for(500ms);
    MysqlConnection reader =
        mysql_connect(mysql_connect_options(server_form("MYSQL", "mysql")), db);
    RowSet v = mysql_rows_to_json(reader.get(), "SELECT v FROM t WHERE id = 1");
    EXPECT_EQ(v.rows_text.joined(), R"([{"v":"1"}])");
    setup.run("DROP DATABASE " + db);
  }
  {
    SCOPED_TRACE("a PostgreSQL INSERT fed by pg_sleep(4)");
    ServerList server = postgres_list();
    const std::string table = marker("rows");
    server.run("CREATE TABLE " + table + " (n int)");
    const std::int64_t id = t.create(server_form("POSTGRES", "postgresql"));
    call_and_leave(t, "db_client_run_query",
                   {{"connectionId", id},
                    {"dbName", nullptr},
                    {"sqlText", "INSERT INTO " + table + " SELECT 1 FROM pg_sleep(4)"}},
                   1000ms);
    std::this_thread::sleep_for(4s);  // past the sleep, had the statement gone on
    auto c = postgres_connect(test::postgres_server_params(), std::nullopt);
    EXPECT_EQ(postgres_rows_to_json(c.get(), "SELECT count(*) AS n FROM " + table)
                  .rows_text.joined(),
              R"([{"n":"0"}])");
    server.run("DROP TABLE " + table);
  }
}

// A connection test to a server that takes the connection and never greets ends when its
// caller leaves, not at its connect time-out (a minute here).
TEST(StatementCancel, AConnectionTestEndsWhenItsCallerLeaves) {
  DbClientApp t;
  for (const char* type : {"mysql", "postgresql", "redis"}) {
    SCOPED_TRACE(type);
    halcyra::testing::SilentServer silent;
    const json::Json form = {{"type", type},       {"host", "127.0.0.1"},
                             {"port", silent.port()}, {"username", "u"},
                             {"password", "pw"},   {"connection_timeout", 60}};
    EXPECT_LT(call_and_leave(t, "db_client_test_connection", {{"payload", form}}, 500ms), 2s);
  }
}

// The cancel key is read from libpq's cancel object only where that object is laid out as the
// libpq of this build lays it: the real server's connection gives its key, and an object of
// another libpq (a version past the known ones, the process id or the server's address not
// where they are expected) gives none, so its cancel is given up and only the cut remains.
TEST(StatementCancel, ALibpqCancelObjectOfAnotherLayoutGivesNoKey) {
  ASSERT_TRUE(test::services_ready("POSTGRES")) << "PostgreSQL test server not running";
  PostgresConnection c = postgres_connect(test::postgres_server_params(), std::nullopt);
  sockaddr_storage peer{};
  socklen_t peer_length = sizeof peer;
  ASSERT_EQ(::getpeername(PQsocket(c.get()), reinterpret_cast<sockaddr*>(&peer), &peer_length), 0);
  const int pid = PQbackendPID(c.get());
  EXPECT_TRUE(ServerCancel::of(c.get()).possible()) << "libpq " << PQlibVersion();

  // libpq 10 to 17's head: the address with its length (one struct, padded), the process id,
  // the key.
  struct Address {
    sockaddr_storage address;
    socklen_t length;
  };
  struct Head {
    Address peer;
    int pid;
    int key;
  };
  const Head known{{peer, peer_length}, pid, 0x1234abcd};
  sockaddr_storage elsewhere = peer;
  reinterpret_cast<sockaddr_in&>(elsewhere).sin_port ^= 1;
  struct Case {
    const char* what;
    Head head;
    int version;
    bool key;
  };
  const Case cases[] = {
      {"as this build's libpq", known, PQlibVersion(), true},
      {"libpq 10", known, 100000, true},
      {"libpq 18", known, 180000, false},
      {"libpq 9.6", known, 90600, false},
      {"another backend's id there", {{peer, peer_length}, pid + 1, 1}, PQlibVersion(), false},
      {"another server's address", {{elsewhere, peer_length}, pid, 1}, PQlibVersion(), false},
      {"a length past the address", {{peer, sizeof(sockaddr_storage) + 1}, pid, 1},
       PQlibVersion(), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::optional<std::uint32_t> key = libpq_cancel_key(&k.head, k.version, pid, peer, peer_length);
    EXPECT_EQ(key.has_value(), k.key);
    if (key) {
      EXPECT_EQ(*key, 0x1234abcdu);
    }
  }
  EXPECT_FALSE(libpq_cancel_key(&known, PQlibVersion(), 0, peer, peer_length)) << "no backend";
}

// A server that takes the cancel's connection and never reads it nor closes it (a stand-in
// whose listener leaves it waiting) holds the cancel no longer than its limit: given up, and
// the call's connection closed all the same.
TEST(StatementCancel, ACancelTheServerNeverTakesIsGivenUpWithinItsLimit) {
  test::Peer peer([](int fd, const std::atomic<bool>&) {
    test::read_until(fd, [](const std::string& got) {
      if (got.size() < 4) return false;
      std::uint32_t size;
      std::memcpy(&size, got.data(), 4);
      return got.size() >= ntohl(size);
    });
    std::string auth_ok, key;
    test::put32(auth_ok, 0);
    test::put32(key, 4242);
    test::put32(key, 0x5eed);
    test::send_all(fd, test::message('R', auth_ok) + test::message('K', key) +
                           test::message('Z', "I"));
  });
  PostgresConnection c = test::postgres_stand_in(peer.port());
  ASSERT_EQ(PQbackendPID(c.get()), 4242);
  const ServerCancel cancel = ServerCancel::of(c.get());
  ASSERT_TRUE(cancel.possible());
  const auto start = Clock::now();
  EXPECT_FALSE(cancel.cancel());
  EXPECT_LT(Clock::now() - start, kServerCancelLimit + 2s);
}

}  // namespace
}  // namespace halcyra::db_client
