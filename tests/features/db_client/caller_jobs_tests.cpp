// Database work given up, or left by its caller, changes nothing afterwards, checked on the real
// test servers and on their own lists of what they run: an UPDATE given up at its read limit on a
// row another connection holds answers failure and commits nothing once the row goes (PostgreSQL
// and MariaDB); MariaDB's kill reaches its server by the connection's address when the name the
// connection was reached by resolves no more; a restore whose caller left leaves no statement
// queued to run later (both tables there, the locked one with its rows); a dump or a backup whose
// caller left leaves the server and publishes no file, nor lists a backup; a dump's connect to a
// server that never answers ends with its caller, and so does a connect whose name lookup the
// resolver never answers; a MariaDB UPDATE whose host name stopped resolving before its caller
// left is gone all the same.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "features/db_client/servers.hpp"
#include "tests/features/db_client/db_client_fixture.hpp"
#include "tests/features/db_client/leaving_caller.hpp"
#include "tests/features/db_client/test_services.hpp"
#include "tests/support/leaving_call.hpp"
#include "tests/support/silent_server.hpp"
#include "util/error.hpp"

namespace halcyra::db_client {
namespace {

using test::call_and_leave;
using test::marker;
using test::mysql_list;
using test::postgres_list;
using test::ServerList;
using test::within;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A server of the test set with a database of the test's own, dropped at the end, and a
// saved connection to it.
struct Server {
  const char* what;
  std::string type;
  ServerList setup, holder;
  std::string db;
  std::int64_t id = 0;

  Server(DbClientApp& t, const char* what, const std::string& type, const json::Json& extra = {})
      : what(what), type(type), setup(list()), holder(list()), db(marker("db")) {
    json::Json form = server_form(type == "mysql" ? "MYSQL" : "POSTGRES", type);
    form["name"] = marker("connection");
    if (extra.is_object())
      for (const auto& [key, value] : extra.items()) form[key] = value;
    id = t.create(form);
    t.fresh_databases(id, type, {db});
    if (type == "postgresql") {
      // The lists reach the test's own database.
      PostgresConnectParams p = test::postgres_server_params();
      auto in_db = [&] {
        auto c = std::make_shared<PostgresConnection>(postgres_connect(p, db));
        return ServerList{setup.count,
                          [c](const std::string& sql) { postgres_rows_to_json(c->get(), sql); },
                          [c](const std::string& sql) {
                            return test::first_value(postgres_rows_to_json(c->get(), sql));
                          }};
      };
      setup = in_db();
      holder = in_db();
    } else {
      setup.run("USE " + db);
      holder.run("USE " + db);
    }
  }
  ServerList list() const { return type == "mysql" ? mysql_list() : postgres_list(); }
  bool postgres() const { return type == "postgresql"; }
  // Statements of the test's database waiting on a lock, at the server.
  long waiting() const {
    return std::stol(setup.first(
        postgres() ? "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db +
                         "' AND wait_event_type = 'Lock'"
                   : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + db +
                         "' AND STATE LIKE 'Waiting for table%lock'"));
  }
  // Holds a lock on table `table` that any other session's reading or dropping of it waits for.
  void lock(const std::string& table) {
    if (postgres()) {
      holder.run("BEGIN");
      holder.run("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE");
    } else {
      holder.run("LOCK TABLES " + table + " WRITE");
    }
  }
  void unlock() { holder.run(postgres() ? "COMMIT" : "UNLOCK TABLES"); }
  void drop(DbClientApp& t) { t.drop_databases(id, type, {db}); }
};

TEST(CallerJobs, AnUpdateGivenUpAtItsReadLimitAnswersFailureAndCommitsNothing) {
  ASSERT_TRUE(test::services_ready("POSTGRES")) << "PostgreSQL test server not running";
  ASSERT_TRUE(test::services_ready("MYSQL")) << "MariaDB test server not running";
  DbClientApp t;
  for (const char* type : {"postgresql", "mysql"}) {
    SCOPED_TRACE(type);
    Server s(t, type, type, {{"read_timeout", 4}});
    s.setup.run("CREATE TABLE t (id INT PRIMARY KEY, v INT)");
    s.setup.run("INSERT INTO t VALUES (1, 0)");
    s.holder.run(s.postgres() ? "BEGIN" : "START TRANSACTION");
    s.holder.run("SELECT v FROM t WHERE id = 1 FOR UPDATE");
    const std::string m = marker("update");
    const auto start = Clock::now();
    json::Json reply =
        t.run(s.id, "UPDATE t SET v = v + 1 WHERE id = 1 AND '" + m + "' <> ''", s.db);
    std::printf("%s: answered after %lld ms: %s\n", type, ms_since(start),
                json::dump(reply).c_str());
    EXPECT_EQ(reply["success"], false);
    EXPECT_NE(reply.value("error", "").find("the statement was cancelled at the server"),
              std::string::npos)
        << json::dump(reply);
    EXPECT_TRUE(within(5s, [&] { return s.setup.count(m) == 0; })) << "the UPDATE still waits";
    s.holder.run("COMMIT");  // the row let go
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(s.setup.first("SELECT v FROM t WHERE id = 1"), "0") << "committed after its failure";
    s.drop(t);
  }
}

// A script's statement given up at the read limit (a DROP waiting on a table another connection
// locks) is cancelled at its server and ends the run: the answer says so, the statements after
// it never run, and once the lock goes the table is still there with its rows.
TEST(CallerJobs, AScriptStatementGivenUpAtItsReadLimitIsCancelledAndEndsTheRun) {
  ASSERT_TRUE(test::services_ready("POSTGRES")) << "PostgreSQL test server not running";
  ASSERT_TRUE(test::services_ready("MYSQL")) << "MariaDB test server not running";
  DbClientApp t;
  const std::filesystem::path script =
      std::filesystem::temp_directory_path() / ("given_up_" + std::to_string(getpid()) + ".sql");
  std::ofstream(script) << "DELETE FROM t;\nDROP TABLE u;\nINSERT INTO t VALUES (9);\n";
  for (const char* type : {"postgresql", "mysql"}) {
    SCOPED_TRACE(type);
    Server s(t, type, type, {{"read_timeout", 4}});
    s.setup.run("CREATE TABLE t (id INT PRIMARY KEY)");
    s.setup.run("INSERT INTO t VALUES (1), (2), (3)");
    s.setup.run("CREATE TABLE u (id INT PRIMARY KEY)");
    s.setup.run("INSERT INTO u VALUES (1), (2), (3), (4)");
    s.lock("u");
    json::Json reply =
        t.call("db_client_execute_sql_file",
               {{"connectionId", s.id}, {"dbName", s.db}, {"filePath", script.string()}});
    EXPECT_EQ(reply["success"], false) << json::dump(reply);
    EXPECT_NE(reply.value("error", "").find("the statement was cancelled at the server"),
              std::string::npos)
        << json::dump(reply);
    EXPECT_TRUE(within(5s, [&] { return s.waiting() == 0; })) << "the DROP still waits";
    s.unlock();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(s.setup.first("SELECT count(*) FROM u"), "4") << "the DROP ran after all";
    EXPECT_EQ(s.setup.first("SELECT count(*) FROM t"), "0") << "a later statement ran";
    s.drop(t);
  }
  std::filesystem::remove(script);
}

// The kill of a connection reached by a name that resolves no more (a VPN dropped, the laptop
// on another network) still reaches its server: it is made to the address the connection's
// socket is connected to, so the statement is gone well within 14 s and commits nothing.
TEST(CallerJobs, MariadbsKillReachesItsServerByTheConnectionsAddress) {
  ASSERT_TRUE(test::services_ready("MYSQL")) << "MariaDB test server not running";
  DbClientApp t;
  Server s(t, "mysql", "mysql");
  s.setup.run("CREATE TABLE t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB");
  s.setup.run("INSERT INTO t VALUES (1, 0)");
  s.holder.run("START TRANSACTION");
  s.holder.run("SELECT v FROM t WHERE id = 1 FOR UPDATE");
  const MysqlConnectParams params = mysql_connect_options(server_form("MYSQL", "mysql"));
  MysqlConnection c = mysql_connect(params, s.db);
  MysqlConnectParams named = params;
  named.host = "halcyra-gone.invalid";  // never resolves
  const ServerCancel cancel = ServerCancel::of(c.get(), named);
  ASSERT_TRUE(cancel.possible());
  ASSERT_NE(cancel.kill_host(), nullptr);
  EXPECT_NE(*cancel.kill_host(), named.host) << "the kill would look the name up";
  const std::string m = marker("update");
  std::string failure;
  std::thread update([&] {
    try {
      mysql_execute_discard(c.get(), "UPDATE t SET v = v + 1 WHERE id = 1 AND '" + m + "' <> ''");
    } catch (const util::Error& e) {
      failure = e.what();
    }
  });
  EXPECT_TRUE(within(20s, [&] { return s.setup.count(m) == 1; })) << "the UPDATE never waited";
  const auto start = Clock::now();
  EXPECT_TRUE(cancel.cancel());
  update.join();
  EXPECT_TRUE(within(14s, [&] { return s.setup.count(m) == 0; })) << "the UPDATE still waits";
  std::printf("the UPDATE ended %lld ms after the kill began: %s\n", ms_since(start),
              failure.c_str());
  EXPECT_FALSE(failure.empty());
  s.holder.run("COMMIT");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(s.setup.first("SELECT v FROM t WHERE id = 1"), "0");
  s.drop(t);
}

// Two tables with rows, backed up; the restore of that backup, left by its caller while a lock
// on the second table holds it, runs nothing once the lock goes: both tables are there and the
// locked one keeps its rows.
TEST(CallerJobs, ARestoreWhoseCallerLeftRunsNothingAfterwards) {
  ASSERT_TRUE(test::services_ready("POSTGRES")) << "PostgreSQL test server not running";
  ASSERT_TRUE(test::services_ready("MYSQL")) << "MariaDB test server not running";
  DbClientApp t;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("caller_jobs_" + std::to_string(getpid()));
  for (const char* type : {"postgresql", "mysql"}) {
    SCOPED_TRACE(type);
    Server s(t, type, type);
    s.setup.run("CREATE TABLE t (id INT PRIMARY KEY)");
    s.setup.run("INSERT INTO t VALUES (1), (2), (3)");
    s.setup.run("CREATE TABLE u (id INT PRIMARY KEY)");
    s.setup.run("INSERT INTO u VALUES (1), (2), (3), (4)");
    json::Json backup = t.data("db_client_create_backup", {{"connectionId", s.id},
                                                           {"dbName", s.db},
                                                           {"backupName", marker("backup")},
                                                           {"outputDir", folder.string()},
                                                           {"comment", ""}});
    ASSERT_TRUE(backup.contains("id")) << json::dump(backup);
    s.lock("u");
    call_and_leave(t, "db_client_restore_backup", {{"backupId", backup["id"]}}, 1500ms,
                   [&] { EXPECT_GT(s.waiting(), 0) << "the restore never waited"; });
    const auto left = Clock::now();
    EXPECT_TRUE(within(10s, [&] { return s.waiting() == 0; })) << "a statement still waits";
    std::printf("%s: nothing waiting %lld ms after the caller left\n", type, ms_since(left));
    std::this_thread::sleep_for(2s);
    s.unlock();
    std::this_thread::sleep_for(1s);  // what a queued statement would have done by now
    EXPECT_EQ(s.setup.first("SELECT count(*) FROM u"), "4");
    EXPECT_NO_THROW(s.setup.first("SELECT count(*) FROM t")) << "t is gone";
    s.drop(t);
  }
  std::filesystem::remove_all(folder);
}

// A dump and a backup waiting on a table another connection locks, left by their caller: their
// statement leaves the server within 10 s, no file is published and no backup is listed.
TEST(CallerJobs, ADumpOrBackupWhoseCallerLeftLeavesTheServerAndPublishesNothing) {
  ASSERT_TRUE(test::services_ready("POSTGRES")) << "PostgreSQL test server not running";
  ASSERT_TRUE(test::services_ready("MYSQL")) << "MariaDB test server not running";
  DbClientApp t;
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("caller_dumps_" + std::to_string(getpid()));
  for (const char* type : {"postgresql", "mysql"}) {
    Server s(t, type, type);
    s.setup.run("CREATE TABLE u (id INT PRIMARY KEY)");
    s.setup.run("INSERT INTO u VALUES (1), (2)");
    for (const char* command : {"db_client_dump_database", "db_client_create_backup"}) {
      SCOPED_TRACE(std::string(type) + " " + command);
      const std::filesystem::path folder = base / (std::string(type) + "_" + command);
      std::filesystem::create_directories(folder);
      json::Json args = {{"connectionId", s.id}, {"dbName", s.db}, {"outputDir", folder.string()}};
      if (std::string(command) == "db_client_dump_database") {
        args["mode"] = "structure_data";
      } else {
        args["backupName"] = "left";
        args["comment"] = "";
      }
      s.lock("u");
      call_and_leave(t, command, args, 1500ms,
                     [&] { EXPECT_GT(s.waiting(), 0) << "the dump never waited"; });
      const auto left = Clock::now();
      EXPECT_TRUE(within(10s, [&] { return s.waiting() == 0; })) << "the dump still waits";
      std::printf("%s: nothing waiting %lld ms after the caller left\n", command, ms_since(left));
      s.unlock();
      std::this_thread::sleep_for(1s);
      EXPECT_TRUE(std::filesystem::is_empty(folder)) << "a file was published";
      json::Json listed =
          t.data("db_client_list_backups", {{"connectionId", s.id}, {"dbName", s.db}});
      EXPECT_TRUE(listed.empty()) << json::dump(listed);
    }
    s.drop(t);
  }
  std::filesystem::remove_all(base);
}

// A dump of a server that takes the connection and never answers ends when its caller leaves,
// not at its connect time-out (a minute here), as a query's connect does.
TEST(CallerJobs, ADumpsConnectEndsWhenItsCallerLeaves) {
  DbClientApp t;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("caller_connects_" + std::to_string(getpid()));
  for (const char* type : {"mysql", "postgresql", "redis"}) {
    SCOPED_TRACE(type);
    halcyra::testing::SilentServer silent;
    const std::int64_t id = t.create({{"name", marker(type)},
                                      {"type", type},
                                      {"host", "127.0.0.1"},
                                      {"port", silent.port()},
                                      {"username", "u"},
                                      {"password", "pw"},
                                      {"save_password", true},
                                      {"connection_timeout", 60}});
    EXPECT_LT(call_and_leave(t, "db_client_dump_database",
                             {{"connectionId", id},
                              {"dbName", type == std::string("redis") ? "0" : "d"},
                              {"outputDir", folder.string()},
                              {"mode", "structure_data"}},
                             500ms),
              2s);
  }
  std::filesystem::remove_all(folder);
}

// The tests below run a test of this program again in a mount namespace of its own, with a file
// of the test's own bound over a system file (the resolver's configuration, the hosts file):
// `run_with_own_mounts` starts it, and the inner test runs only there (kOwnMounts set).
constexpr const char* kOwnMounts = "HALCYRA_TEST_OWN_MOUNTS";
constexpr const char* kHostsFile = "HALCYRA_TEST_HOSTS_FILE";

// The exit status of `test` run so, `file` bound over `over`; `variables` set for it.
int run_with_own_mounts(const std::string& test, const std::filesystem::path& file,
                        const char* over, const std::string& variables = "") {
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return -1;
  const std::string command = std::string(kOwnMounts) + "=1 " + variables +
                              " unshare -m sh -c 'mount --make-rprivate / && mount --bind " +
                              file.string() + " " + over + " && exec " + self +
                              " --gtest_filter=CallerJobs." + test + "' 2>&1";
  return std::system(command.c_str());
}

// Whether this process may make a mount namespace and bind files in it (root alone is not
// enough in every container).
bool own_mounts_possible() {
  return ::geteuid() == 0 &&
         std::system("unshare -m sh -c 'mount --make-rprivate /' >/dev/null 2>&1") == 0;
}

void expect_passed(int status) {
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the run in its own mounts failed (its output above)";
}

// A connect whose name the resolver never answers (a name server on loopback that reads every
// query and answers none) ends when its caller leaves, for MariaDB, PostgreSQL and Redis.
constexpr const char* kUnresolvedName = "halcyra-lookup-never-answered.example";

TEST(CallerJobs, InASilentResolverAConnectsLookupEndsWithItsCaller) {
  if (!std::getenv(kOwnMounts)) GTEST_SKIP() << "run by AConnectsNameLookupEndsWithItsCaller";
  // The stand-in holds: a lookup of the name is still unanswered at the end.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  std::thread([answered] {
    addrinfo* found = nullptr;
    if (::getaddrinfo(kUnresolvedName, "5432", nullptr, &found) == 0) ::freeaddrinfo(found);
    *answered = true;
  }).detach();
  DbClientApp t;
  for (const char* type : {"mysql", "postgresql", "redis"}) {
    SCOPED_TRACE(type);
    const json::Json form = {{"type", type},     {"host", kUnresolvedName},
                             {"port", 5},        {"username", "u"},
                             {"password", "pw"}, {"connection_timeout", 60}};
    EXPECT_LT(call_and_leave(t, "db_client_test_connection", {{"payload", form}}, 500ms), 2s);
  }
  {
    SCOPED_TRACE("a workflow's PostgreSQL connection text");
    std::stop_source stop;
    std::thread leave([&] {
      std::this_thread::sleep_for(500ms);
      stop.request_stop();
    });
    const auto start = Clock::now();
    std::string failure;
    try {
      postgres_connect_text(std::string("host=") + kUnresolvedName + " user=u connect_timeout=60",
                            {stop.get_token(), std::nullopt});
    } catch (const util::Error& e) {
      failure = e.what();
    }
    leave.join();
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(failure, kConnectEnded);
  }
  EXPECT_FALSE(*answered) << "the resolver answered: nothing was shown";
}

TEST(CallerJobs, AConnectsNameLookupEndsWithItsCaller) {
  if (!own_mounts_possible()) GTEST_SKIP() << "no mount namespace of its own to be had here";
  // The silent name server, on a loopback address of this process's own.
  const std::string address = "127.53." + std::to_string((getpid() >> 8) & 0xff) + "." +
                              std::to_string((getpid() & 0xff) | 1);
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  ASSERT_EQ(::inet_pton(AF_INET, address.c_str(), &at.sin_addr), 1);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << address;
  const std::filesystem::path conf =
      std::filesystem::temp_directory_path() / ("silent_resolv_" + std::to_string(getpid()));
  std::ofstream(conf) << "nameserver " << address << "\noptions timeout:30 attempts:1\n";
  const int status = run_with_own_mounts("InASilentResolverAConnectsLookupEndsWithItsCaller", conf,
                                         "/etc/resolv.conf");
  ::close(silent);
  std::filesystem::remove(conf);
  expect_passed(status);
}

// A MariaDB UPDATE waiting on a row lock, made through a connection reached by a name that stops
// resolving before its caller leaves (the hosts entry that named it gone, as a VPN's name goes
// with the VPN): the kill still reaches the server, by the connection's address, so the UPDATE is
// gone within 14 s and commits nothing.
constexpr const char* kVanishingName = "halcyra-vpn-only-host";

TEST(CallerJobs, InAVanishingHostAMariadbUpdateWhoseCallerLeftIsGone) {
  const char* hosts_file = std::getenv(kHostsFile);
  if (!std::getenv(kOwnMounts) || !hosts_file)
    GTEST_SKIP() << "run by AMariadbUpdateWhoseHostNameStoppedResolvingIsGone";
  ASSERT_TRUE(test::services_ready("MYSQL")) << "MariaDB test server not running";
  auto resolves = [] {
    addrinfo* found = nullptr;
    const bool ok = ::getaddrinfo(kVanishingName, "3306", nullptr, &found) == 0;
    if (ok) ::freeaddrinfo(found);
    return ok;
  };
  ASSERT_TRUE(resolves()) << "the hosts entry is not there";
  DbClientApp t;
  Server s(t, "mysql", "mysql");
  s.setup.run("CREATE TABLE t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB");
  s.setup.run("INSERT INTO t VALUES (1, 0)");
  s.holder.run("START TRANSACTION");
  s.holder.run("SELECT v FROM t WHERE id = 1 FOR UPDATE");
  json::Json form = server_form("MYSQL", "mysql");
  form["name"] = marker("vanishing");
  form["host"] = kVanishingName;
  const std::int64_t id = t.create(form);
  const std::string m = marker("update");
  {
    halcyra::testing::LeavingCall call(
        t.app.invoker(), "db_client_run_query",
        {{"connectionId", id},
         {"dbName", s.db},
         {"sqlText", "UPDATE t SET v = v + 1 WHERE id = 1 AND '" + m + "' <> ''"}});
    EXPECT_TRUE(within(20s, [&] { return s.setup.count(m) == 1; })) << "the UPDATE never waited";
    std::ofstream(hosts_file) << "127.0.0.1 localhost\n";  // the name resolves no more
    EXPECT_FALSE(resolves());
    const auto left = Clock::now();
    call.leave();
    call.result();
    EXPECT_TRUE(within(14s, [&] { return s.setup.count(m) == 0; })) << "the UPDATE still waits";
    std::printf("the UPDATE gone %lld ms after its caller left\n", ms_since(left));
  }
  s.holder.run("COMMIT");  // the row let go
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(s.setup.first("SELECT v FROM t WHERE id = 1"), "0") << "committed after all";
  s.drop(t);
}

TEST(CallerJobs, AMariadbUpdateWhoseHostNameStoppedResolvingIsGone) {
  if (!own_mounts_possible()) GTEST_SKIP() << "no mount namespace of its own to be had here";
  ASSERT_TRUE(test::services_ready("MYSQL")) << "MariaDB test server not running";
  const std::string server = service("HALCYRA_TEST_MYSQL_HOST");
  in_addr numeric{};
  const std::string address =
      ::inet_pton(AF_INET, server.c_str(), &numeric) == 1 ? server : "127.0.0.1";
  const std::filesystem::path hosts =
      std::filesystem::temp_directory_path() / ("vanishing_hosts_" + std::to_string(getpid()));
  std::ofstream(hosts) << "127.0.0.1 localhost\n" << address << " " << kVanishingName << "\n";
  const int status =
      run_with_own_mounts("InAVanishingHostAMariadbUpdateWhoseCallerLeftIsGone", hosts,
                          "/etc/hosts", std::string(kHostsFile) + "=" + hosts.string());
  std::filesystem::remove(hosts);
  expect_passed(status);
}

}  // namespace
}  // namespace halcyra::db_client
