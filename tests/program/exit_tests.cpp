// The one way to end `serve`, and its end within a second whatever runs. Each way (the process
// plug-in's exit and the cleanup's restart over the bridge, SIGTERM and SIGINT from outside)
// ends the back end by its orderly exit: gone within 1 s, exit 0, bridge.json removed. And with
// a request waiting on a peer that never gets on with it (a git fetch from a server that
// trickles, an SSH connect to a host that takes the connection and never sends its banner, an
// HTTP request or the agent's web fetch from a server that never answers, the crawler's check of
// a browser whose DevTools socket never answers),
// SIGTERM still ends it within 1 s without its watchdog, with bridge.json and the database's
// write-ahead log gone, and no git left running; so it does with a database client's call in
// flight (a connect to a server that never greets, a statement its server takes its time over).
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "tests/program/support/bridge_call.hpp"
#include "tests/program/support/program_process.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/silent_server.hpp"
#include "tests/support/test_services_env.hpp"

namespace halcyra::program {
namespace {

using json::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A loopback HTTP server that answers git's first request with a head and then trickles the
// body one byte every 200 ms, and after it nothing: the slow remote of a fetch.
class TricklingGitServer {
 public:
  TricklingGitServer() : fd_(testing::listen_on_free_loopback_port(port_)) {
    thread_ = std::thread([this] { run(); });
  }
  TricklingGitServer(const TricklingGitServer&) = delete;
  TricklingGitServer& operator=(const TricklingGitServer&) = delete;
  ~TricklingGitServer() {
    stop_ = true;
    thread_.join();
    for (int fd : clients_) ::close(fd);
    ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return accepted_; }

 private:
  void run() {
    static constexpr char kHead[] =
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-git-upload-pack-advertisement\r\n"
        "Cache-Control: no-cache\r\n\r\n";
    static constexpr char kBody[] = "001e# service=git-upload-pack\n0000";
    std::vector<std::size_t> sent;
    for (int tick = 0; !stop_; ++tick) {
      for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
        clients_.push_back(fd);
        sent.push_back(0);
        ++accepted_;
        (void)!::send(fd, kHead, sizeof kHead - 1, MSG_NOSIGNAL);
      }
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        char scrap[4096];
        while (::recv(clients_[i], scrap, sizeof scrap, 0) > 0) {
        }
        if (tick % 4 == 0 && sent[i] < sizeof kBody - 1 &&
            ::send(clients_[i], kBody + sent[i], 1, MSG_NOSIGNAL) == 1)
          ++sent[i];
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  std::uint16_t port_ = 0;  // set by the listener's making, so declared before it
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> clients_;
  std::thread thread_;
};

class BackEndExit : public ProcessTest {
 protected:
  // Starts `serve` on a data folder of its own; answers the child and its bridge.
  std::unique_ptr<Child> serve(const fs::path& data, std::optional<BridgeInfo>& bridge) {
    auto child = start({"serve", "--data-dir", data.string()});
    bridge = wait_for_bridge(data);
    if (!bridge) ADD_FAILURE() << "no bridge: " << child->err();
    return child;
  }

  // Waits for the child's end after `begun`: its code, and how long after `begun` it came.
  static std::pair<std::optional<int>, std::chrono::milliseconds> ended(Child& child,
                                                                         Clock::time_point begun) {
    auto code = child.wait_exit(10s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);
    return {code, took};
  }

  static void expect_clean_end(Child& child, const fs::path& data) {
    EXPECT_EQ(child.err().find("shutdown took too long"), std::string::npos)
        << "the watchdog ended the process: " << child.err();
    EXPECT_FALSE(fs::exists(data / "bridge.json"));
    EXPECT_FALSE(fs::exists(data / "database" / "Halcyra.db-wal"));
    EXPECT_FALSE(fs::exists(data / "database" / "Halcyra.db-shm"));
  }
};

TEST_F(BackEndExit, EachWayToEndTheBackEndEndsItByItsOrderlyExitWithinASecond) {
  // The cleanup's restart hands the elevated start to pkexec, which here starts nothing.
  const fs::path bin = root() / "bin";
  fs::create_directories(bin);
  { std::ofstream(bin / "pkexec") << "#!/bin/sh\nexit 0\n"; }
  fs::permissions(bin / "pkexec", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  set_env("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));

  const Json scan = {{"root", root().string()}, {"apparentSize", false}, {"includeHidden", false}};
  struct Way {
    const char* name;
    std::function<void(Child&, const BridgeInfo&)> end;
  };
  const std::vector<Way> ways = {
      {"plugin:process|exit",
       [](Child&, const BridgeInfo& b) { (void)bridge_reply(b, "plugin:process|exit", Json::object()); }},
      {"plugin:process|exit with code 0",
       [](Child&, const BridgeInfo& b) {
         (void)bridge_reply(b, "plugin:process|exit", {{"code", 0}});
       }},
      {"cleanup_restart_admin",
       [&scan](Child&, const BridgeInfo& b) {
         (void)bridge_reply(b, "cleanup_restart_admin", {{"request", scan}});
       }},
      {"SIGTERM", [](Child& c, const BridgeInfo&) { c.signal(SIGTERM); }},
      {"SIGINT", [](Child& c, const BridgeInfo&) { c.signal(SIGINT); }},
  };
  int n = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const fs::path data = root() / ("data-" + std::to_string(++n));
    std::optional<BridgeInfo> bridge;
    auto child = serve(data, bridge);
    if (!bridge) continue;
    const auto begun = Clock::now();
    // Asked from a thread of the caller's: a call whose answer the end may cut.
    std::thread asking([&] { way.end(*child, *bridge); });
    auto [code, took] = ended(*child, begun);
    asking.join();
    std::printf("%s: the back end ended %lld ms after it was asked\n", way.name,
                static_cast<long long>(took.count()));
    EXPECT_EQ(code, 0) << child->err();
    EXPECT_LT(took, 1s);
    expect_clean_end(*child, data);
  }
}

TEST_F(BackEndExit, SigtermWithARequestWaitingOnASlowPeerEndsWithinASecond) {
  // Loopback only, whatever proxy the environment names.
  set_env("NO_PROXY", "127.0.0.1,localhost");
  set_env("no_proxy", "127.0.0.1,localhost");
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY"})
    set_env(name, "");

  TricklingGitServer git_server;
  halcyra::testing::SilentServer silent;
  auto silent_url = [&](const char* path) {
    return "http://127.0.0.1:" + std::to_string(silent.port()) + path;
  };
  // A DevTools endpoint whose tab's socket is the silent server.
  httplib::Server devtools;
  devtools.Get(R"(/json.*)", [&](const httplib::Request& request, httplib::Response& response) {
    const std::string socket = "ws://127.0.0.1:" + std::to_string(silent.port()) + "/devtools/page/1";
    const Json body = request.path.starts_with("/json/version")
                          ? Json{{"Browser", "Chrome/120"}, {"webSocketDebuggerUrl", socket}}
                          : Json::array({{{"id", "1"},
                                          {"type", "page"},
                                          {"url", "https://www.xiaohongshu.com/explore"},
                                          {"webSocketDebuggerUrl", socket}}});
    response.set_content(json::dump(body), "application/json");
  });
  const int devtools_port = devtools.bind_to_any_port("127.0.0.1");
  std::thread devtools_thread([&] { devtools.listen_after_bind(); });
  const std::string remote_url =
      "http://127.0.0.1:" + std::to_string(git_server.port()) + "/slow.git";
  const fs::path repo = root() / "repo";
  ASSERT_EQ(std::system(("git init -q '" + repo.string() + "' && git -C '" + repo.string() +
                         "' remote add origin '" + remote_url + "'")
                            .c_str()),
            0);

  struct Row {
    const char* name;
    // Starts the request on the bridge (answers its host id or nothing).
    std::function<void(const BridgeInfo&)> request;
    // The peer sees the request's connection (given the silent server's count before it).
    std::function<bool(std::size_t)> reached;
  };
  const std::vector<Row> rows = {
      {"zulkGitFetch from a server that trickles",
       [&](const BridgeInfo& b) {
         (void)bridge_reply(b, "zulkGitFetch",
                            {{"repoPath", repo.string()}, {"options", {{"remote", "origin"}}}});
       },
       [&](std::size_t) { return git_server.connections() > 0; }},
      {"an SSH connect to a host that never sends its banner",
       [&](const BridgeInfo& b) {
         const Json host = {{"name", "silent"},       {"host", "127.0.0.1"},
                            {"port", silent.port()},  {"username", "nobody"},
                            {"authKind", "password"}, {"password", "unused"}};
         const Json id = bridge_reply(b, "ssh_save_host", {{"host", host}}).body;
         if (!id.is_string()) {
           ADD_FAILURE() << "the host was not saved: " << json::dump(id);
           return;
         }
         (void)bridge_reply(b, "ssh_exec", {{"hostId", id}, {"command", "true"}});
       },
       [&](std::size_t before) { return silent.open_connections() > before; }},
      {"an HTTP request to a server that never answers",
       [&](const BridgeInfo& b) {
         (void)bridge_reply(b, "http_send_request",
                            {{"options", {{"url", silent_url("/request")}, {"timeout", 60000}}}});
       },
       [&](std::size_t before) { return silent.open_connections() > before; }},
      {"the agent's web fetch from a server that never answers",
       [&](const BridgeInfo& b) { (void)bridge_reply(b, "agentWebFetch", {{"url", silent_url("/page")}}); },
       [&](std::size_t before) { return silent.open_connections() > before; }},
      {"the crawler's browser check with a DevTools socket that never answers",
       [&](const BridgeInfo& b) {
         (void)bridge_reply(b, "content_crawler_browser_status",
                            {{"req", {{"sourceId", "xiaohongshu"}, {"debugPort", devtools_port}}}});
       },
       [&](std::size_t before) { return silent.open_connections() > before; }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path data = root() / ("slow-" + std::to_string(++n));
    std::optional<BridgeInfo> bridge;
    auto child = serve(data, bridge);
    if (!bridge) continue;
    const std::size_t before = silent.open_connections();
    std::thread asking([&] { row.request(*bridge); });
    bool reached = wait_until([&] { return row.reached(before); }, 20s);
    EXPECT_TRUE(reached) << "the request never reached its peer: " << child->err();
    // What the end must not leave is there before it.
    EXPECT_TRUE(fs::exists(data / "database" / "Halcyra.db-wal"));
    EXPECT_TRUE(fs::exists(data / "bridge.json"));
    const auto took = expect_orderly_exit(*child);
    asking.join();
    EXPECT_LT(took, 1s);
    expect_clean_end(*child, data);
    EXPECT_EQ(halcyra::testing::count_processes_holding(remote_url), 0)
        << "a git of the fetch outlived the back end";
  }
  devtools.stop();
  devtools_thread.join();
}

// The database client's calls at the end: a connection test to a server that accepts and never
// greets, a statement its server takes its time over, for each kind of server, and a query of a
// SQLite file that never ends. The end cuts
// them as it cuts a transfer (the call is answered with its failure) and never waits for the
// server; each once held the end until the watchdog.
TEST_F(BackEndExit, SigtermWithADatabaseCallInFlightEndsWithinASecond) {
  auto env = halcyra::testing::read_test_services(HALCYRA_TEST_SERVICES_ENV);
  if (env["HALCYRA_TEST_MYSQL_PORT"].empty())
    GTEST_SKIP() << "no test database servers (scripts/test-services)";
  halcyra::testing::SilentServer silent;
  struct Row {
    const char* name;
    const char* type;
    std::string service;  // the test server's prefix in the services' file; empty: the silent one
    const char* statement;  // none: the connection test alone
  };
  const std::vector<Row> rows = {
      {"a MySQL connection test to a server that never greets", "mysql", "", nullptr},
      {"a PostgreSQL connection test to a server that never greets", "postgresql", "", nullptr},
      {"a Redis connection test to a server that never answers", "redis", "", nullptr},
      {"a MariaDB query that sleeps", "mysql", "HALCYRA_TEST_MYSQL", "SELECT SLEEP(30)"},
      {"a PostgreSQL query that sleeps", "postgresql", "HALCYRA_TEST_POSTGRES",
       "SELECT pg_sleep(30)"},
      {"a Redis command that blocks", "redis", "HALCYRA_TEST_REDIS", "BLPOP halcyra-exit-list 30"},
      {"a query of a SQLite file that never ends", "sqlite", "",
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"},
  };
  const fs::path sqlite_file = root() / "local.db";
  std::ofstream(sqlite_file).flush();  // an empty file is an empty database
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.service.empty() || !env[row.service + "_PORT"].empty()) << row.service;
    const fs::path data = root() / ("database-" + std::to_string(++n));
    std::optional<BridgeInfo> bridge;
    auto child = serve(data, bridge);
    if (!bridge) continue;
    Json form = {{"type", row.type},         {"host", "127.0.0.1"},    {"port", silent.port()},
                 {"username", "nobody"},     {"password", "unused"},   {"connection_timeout", 60},
                 {"read_timeout", 60},       {"name", row.name},       {"save_password", true}};
    if (std::string(row.type) == "sqlite") form = {{"type", "sqlite"}, {"host", sqlite_file.string()},
                                                    {"name", row.name}};
    if (!row.service.empty()) {
      form["port"] = std::stoi(env[row.service + "_PORT"]);
      const std::string user = env[row.service + "_USER"];
      form["username"] = user.empty() ? "default" : user;
      form["password"] = env[row.service + "_PASSWORD"];
    }
    Json connection_id;
    if (row.statement) {
      const Json made = bridge_reply(*bridge, "db_client_create_connection", {{"payload", form}}).body;
      ASSERT_TRUE(made.contains("data")) << json::dump(made);
      connection_id = made["data"]["id"];
    }
    const std::size_t silent_before = silent.open_connections();
    std::atomic<bool> asked{false};
    BridgeReply answer;
    std::thread asking([&] {
      asked = true;
      answer = row.statement ? bridge_reply(*bridge, "db_client_run_query",
                                            {{"connectionId", connection_id},
                                             {"sqlText", row.statement}})
                             : bridge_reply(*bridge, "db_client_test_connection",
                                            {{"payload", form}});
    });
    if (row.statement) {
      wait_until([&] { return asked.load(); }, 20s);
      std::this_thread::sleep_for(500ms);  // the statement is at its server
    } else {
      EXPECT_TRUE(wait_until([&] { return silent.open_connections() > silent_before; }, 20s));
    }
    const auto took = expect_orderly_exit(*child);
    asking.join();
    EXPECT_LT(took, 1s);
    // Answered before the end, with its failure.
    EXPECT_EQ(answer.status, 200) << json::dump(answer.body);
    EXPECT_TRUE(answer.body.is_object() && answer.body.value("success", true) == false)
        << json::dump(answer.body);
    expect_clean_end(*child, data);
  }
}


}  // namespace
}  // namespace halcyra::program
