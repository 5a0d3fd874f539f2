// `ferrowind invoke` beside a running back end and on its own, the traces a back end leaves in
// its data folder, and what the command line leaves alone in the user's desktop files. The
// built program runs as a child process with a scratch home.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>


#include "features/db_client/servers.hpp"
#include "json/json.hpp"
#include "tests/program/support/bridge_call.hpp"
#include "tests/program/support/program_process.hpp"
#include "tests/support/test_services_env.hpp"

namespace halcyra::program {
namespace {

using json::Json;

// A workflow of a start node, a node that writes `text` to `path`, and its end.
Json writing_workflow(const std::string& id, const fs::path& path, const std::string& text) {
  Json position = {{"x", 0}, {"y", 0}};
  return Json{{"id", id},
              {"name", "From the command line"},
              {"updatedAt", "2026-01-01T00:00:00+00:00"},
              {"nodes",
               Json::array({{{"id", "s"}, {"kind", "start"}, {"position", position}},
                            {{"id", "w"},
                             {"kind", "writeTextFile"},
                             {"position", position},
                             {"config", {{"path", path.string()}, {"text", text}}}},
                            {{"id", "e"}, {"kind", "end"}, {"position", position}}})},
              {"edges", Json::array({{{"id", "e1"}, {"source", "s"}, {"target", "w"},
                                      {"sourceHandle", nullptr}},
                                     {{"id", "e2"}, {"source", "w"}, {"target", "e"},
                                      {"sourceHandle", nullptr}}})}};
}

// The execution events a run of the command line printed, in order.
std::vector<Json> execution_events(const std::string& err) {
  std::vector<Json> events;
  const std::string prefix = "event rpa:execution-event ";
  for (const auto& line : lines_of(err))
    if (line.rfind(prefix, 0) == 0) events.push_back(json::parse(line.substr(prefix.size())));
  return events;
}

class InvokeTest : public ProcessTest {
 protected:
  Finished invoke(const std::vector<std::string>& args) {
    std::vector<std::string> all{"invoke"};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"--data-dir", data_dir_.string()});
    return run_to_end(all);
  }

  // Starts `serve` on the data folder and waits for its bridge.
  void serve() {
    server_ = start({"serve", "--data-dir", data_dir_.string()});
    auto info = wait_for_bridge(data_dir_);
    ASSERT_TRUE(info) << server_->err();
    bridge_ = *info;
    ASSERT_TRUE(wait_for_log_line(data_dir_, "bridge listening on"));
  }

  int starts_logged() const {
    auto lines = lines_of(read_file(data_dir_ / "logs" / "ferrowind.log"));
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("Ferrowind starting") != std::string::npos;
    }));
  }

  fs::path data_dir_ = root() / "data";
  std::unique_ptr<Child> server_;
  BridgeInfo bridge_;
};

// With a back end running, invoke is a client of its bridge: nothing it writes is lost beside
// the back end's own writes, what it saves is what the back end answers, and it never opens
// the folder (no second start in the log).
TEST_F(InvokeTest, BesideARunningBackEndTheCallGoesOverItsBridge) {
  serve();
  constexpr int kEach = 40;
  auto over_bridge = std::async(std::launch::async, [&] {
    for (int i = 0; i < kEach; ++i)
      bridge_call(bridge_, "rpa_set_credential",
                  {{"name", "bridge" + std::to_string(i)}, {"secret", "s"}});
  });
  std::vector<std::future<Finished>> invokes;
  for (int i = 0; i < kEach; ++i) {
    invokes.push_back(std::async(std::launch::async, [this, i] {
      return invoke({"rpa_set_credential",
                     json::dump(Json{{"name", "cli" + std::to_string(i)}, {"secret", "s"}})});
    }));
    if (invokes.size() % 8 == 0)
      for (auto& running : invokes) {
        if (!running.valid()) continue;
        Finished run = running.get();
        EXPECT_EQ(run.exit_code, 0) << run.err;
      }
  }
  for (auto& running : invokes) {
    if (running.valid()) {
      EXPECT_EQ(running.get().exit_code, 0);
    }
  }
  over_bridge.get();

  Json names = bridge_call(bridge_, "rpa_list_credentials", Json::object());
  std::set<std::string> listed;
  for (const auto& name : names) listed.insert(name.get<std::string>());
  for (int i = 0; i < kEach; ++i) {
    EXPECT_TRUE(listed.count("cli" + std::to_string(i))) << "cli" << i;
    EXPECT_TRUE(listed.count("bridge" + std::to_string(i))) << "bridge" << i;
  }
  EXPECT_EQ(listed.size(), 2u * kEach);

  // A LAN alias saved by invoke is what the back end answers (and keeps).
  Finished got = invoke({"local_transfer_get_settings"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  Json settings = json::parse(got.out);
  settings["alias"] = "Saved from the command line";
  Finished saved = invoke({"local_transfer_save_settings", json::dump(Json{{"settings", settings}})});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_EQ(bridge_call(bridge_, "local_transfer_get_settings", Json::object())["alias"],
            "Saved from the command line");

  EXPECT_EQ(starts_logged(), 1);
}

// A query whose rows pass a block and then fail prints, beside a running back end, exactly
// what it prints without one: the failure alone (never the rows sent before it and a second
// "success"), with the same exit code.
TEST_F(InvokeTest, AQueryFailingMidResultPrintsTheSameBesideARunningBackEnd) {
  const fs::path file = root() / "rows.db";
  std::ofstream(file).close();  // an empty file is an empty SQLite database
  Finished created = invoke({"db_client_create_connection",
                             json::dump(Json{{"payload", {{"name", "rows"},
                                                          {"type", "sqlite"},
                                                          {"host", file.string()}}}})});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const Json id = json::parse(created.out)["data"]["id"];
  // 300,000 rows (about 8 MB of text), then an integer overflow.
  const std::string query = json::dump(Json{
      {"connectionId", id},
      {"sqlText",
       "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 300001) "
       "SELECT g, 'padding-' || g AS pad, CASE WHEN g > 300000 "
       "THEN abs(-9223372036854775807 - 1) ELSE g END AS v FROM s"}});
  Finished alone = invoke({"db_client_run_query", query});
  serve();
  Finished beside = invoke({"db_client_run_query", query});
  ASSERT_TRUE(alone.exit_code && beside.exit_code);
  EXPECT_EQ(*beside.exit_code, *alone.exit_code) << beside.out.substr(0, 300);
  EXPECT_NE(alone.out.find(R"({"success":false)"), std::string::npos) << alone.out.substr(0, 300);
  EXPECT_LT(alone.out.size(), 1000u) << alone.out.substr(0, 300);
  EXPECT_TRUE(beside.out == alone.out) << beside.out.substr(0, 300) << "\nagainst\n" << alone.out;
}

// A workflow run started from the command line is waited for: its node runs before the process
// ends, its events are printed, and the exit code says whether it completed; so with a back end
// running (the run is the back end's) and without one (the run is the process's own).
TEST_F(InvokeTest, AWorkflowRunIsWaitedForAndItsEndIsTheExitCode) {
  std::ofstream(root() / "plain-file") << "not a folder";
  struct Case {
    const char* name;
    fs::path target;
    int exit_code;
    const char* last_phase;
  };
  const Case cases[] = {
      {"completes", root() / "out-ok" / "ran.txt", 0, "completed"},
      {"fails", root() / "plain-file" / "sub" / "ran.txt", 1, "failed"},
  };
  for (bool served : {false, true}) {
    if (served) serve();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (served ? ", served" : ", in-process"));
      std::string id = std::string("wf-cli-") + c.name + (served ? "-s" : "-i");
      std::error_code ignored;
      fs::remove_all(c.target.parent_path(), ignored);
      Finished save = invoke(
          {"rpa_save_workflow", json::dump(Json{{"workflow", writing_workflow(id, c.target, id)}})});
      ASSERT_EQ(save.exit_code, 0) << save.err;

      Finished run = invoke({"rpa_run_workflow", json::dump(Json{{"id", id}, {"headless", true}})});
      EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
      EXPECT_EQ(json::parse(run.out).value("phase", ""), "running") << run.out;
      std::vector<Json> events = execution_events(run.err);
      ASSERT_FALSE(events.empty()) << run.err;
      EXPECT_EQ(events.back().value("kind", ""), "finished");
      EXPECT_EQ(events.back().value("phase", ""), c.last_phase);
      if (c.exit_code == 0) {
        EXPECT_EQ(read_file(c.target), id);
      } else {
        // The run's own failure text closes standard error.
        std::string message = events.back().value("message", "");
        ASSERT_FALSE(message.empty());
        EXPECT_TRUE(run.err.ends_with(message + "\n")) << run.err;
        EXPECT_FALSE(fs::exists(c.target));
      }
    }
  }
  EXPECT_EQ(starts_logged(), 1) << "an invoke beside serve opened the data folder";
}

// Ctrl+C while a run is waited for stops the run through its own stop command, in this process
// or over the bridge, and the exit code says it did not complete.
TEST_F(InvokeTest, CtrlCStopsTheRunItWaitsFor) {
  for (bool served : {false, true}) {
    SCOPED_TRACE(served ? "served" : "in-process");
    if (served) serve();
    std::string id = served ? "wf-cli-wait-s" : "wf-cli-wait-i";
    Json workflow = writing_workflow(id, root() / "never.txt", "x");
    workflow["nodes"][1] = {{"id", "w"},
                            {"kind", "wait"},
                            {"position", {{"x", 0}, {"y", 0}}},
                            {"config", {{"waitMs", 60000}}}};
    ASSERT_EQ(invoke({"rpa_save_workflow", json::dump(Json{{"workflow", workflow}})}).exit_code, 0);
    auto run = start({"invoke", "rpa_run_workflow", json::dump(Json{{"id", id}, {"headless", true}}),
                      "--data-dir", data_dir_.string()});
    ASSERT_TRUE(wait_until([&] { return run->err().find("\"nodeId\":\"w\"") != std::string::npos; },
                           kStartTimeout))
        << run->err();
    run->signal(SIGINT);
    EXPECT_EQ(run->wait_exit(20s), 1) << run->err();
    std::string err = run->err();
    EXPECT_NE(err.find("cancelling: rpa_stop_execution\n"), std::string::npos) << err;
    std::vector<Json> events = execution_events(err);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().value("phase", ""), "stopped") << err;
  }
}

// Ctrl+C to invoke 1 s into an INSERT whose row comes after a pg_sleep(4), beside a running back
// end and on its own: invoke says "interrupted" and exits 130, and its leaving reaches the
// statement as a page's leaving does (cancelled at its server), so no row is committed.
TEST_F(InvokeTest, CtrlCCommitsNothingOfTheStatementItWaitsFor) {
  auto env = halcyra::testing::read_test_services(HALCYRA_TEST_SERVICES_ENV);
  if (env["HALCYRA_TEST_POSTGRES_PORT"].empty())
    GTEST_SKIP() << "no test PostgreSQL server (scripts/test-services)";
  db_client::PostgresConnectParams params;
  params.host = env["HALCYRA_TEST_POSTGRES_HOST"];
  params.port = static_cast<std::uint16_t>(std::stoi(env["HALCYRA_TEST_POSTGRES_PORT"]));
  params.username = env["HALCYRA_TEST_POSTGRES_USER"];
  params.password = env["HALCYRA_TEST_POSTGRES_PASSWORD"];
  db_client::PostgresConnection probe = db_client::postgres_connect(params, std::nullopt);
  auto rows = [&](const std::string& sql) {
    return db_client::postgres_rows_to_json(probe.get(), sql).rows_text.joined();
  };
  const Json form = {{"name", "interrupted"},
                     {"type", "postgresql"},
                     {"host", params.host},
                     {"port", params.port},
                     {"username", params.username},
                     {"password", *params.password},
                     {"connection_timeout", 5},
                     {"save_password", true}};
  for (bool served : {false, true}) {
    SCOPED_TRACE(served ? "served" : "in-process");
    if (served) serve();
    Json named = form;
    named["name"] = served ? "interrupted beside serve" : "interrupted";
    Finished made = invoke({"db_client_create_connection", json::dump(Json{{"payload", named}})});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const Json id = json::parse(made.out)["data"]["id"];
    const std::string table =
        "halcyra_interrupted_" + std::to_string(::getpid()) + (served ? "_s" : "_i");
    rows("DROP TABLE IF EXISTS " + table);
    rows("CREATE TABLE " + table + " (n int)");
    auto insert = start({"invoke", "db_client_run_query",
                         json::dump(Json{{"connectionId", id},
                                         {"sqlText", "INSERT INTO " + table +
                                                         " SELECT 1 FROM pg_sleep(4)"}}),
                         "--data-dir", data_dir_.string()});
    const std::string running =
        "SELECT count(*) AS n FROM pg_stat_activity WHERE query LIKE 'INSERT INTO " + table +
        " %' AND state = 'active'";
    ASSERT_TRUE(wait_until([&] { return rows(running) == R"([{"n":"1"}])"; }, 3s))
        << insert->err();
    const auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    insert->signal(SIGINT);
    EXPECT_EQ(insert->wait_exit(10s), 130);
    EXPECT_NE(insert->err().find("interrupted"), std::string::npos) << insert->err();
    std::this_thread::sleep_until(began + 5s);  // past the sleep, had the statement gone on
    EXPECT_EQ(rows("SELECT count(*) AS n FROM " + table), R"([{"n":"0"}])");
    EXPECT_EQ(rows(running), R"([{"n":"0"}])");
    rows("DROP TABLE " + table);
  }
}

// Ctrl+C to invoke while a restore waits on a table another connection locks, beside a running
// back end and on its own: invoke exits 130, the statement waiting is cancelled at its server and
// nothing of the restore runs once the lock goes (its queued DROP TABLE dropped the locked table
// and its rows), so both tables are there, the locked one with its rows.
TEST_F(InvokeTest, CtrlCEndsARestoreWithNothingLeftQueued) {
  auto env = halcyra::testing::read_test_services(HALCYRA_TEST_SERVICES_ENV);
  if (env["HALCYRA_TEST_POSTGRES_PORT"].empty())
    GTEST_SKIP() << "no test PostgreSQL server (scripts/test-services)";
  db_client::PostgresConnectParams params;
  params.host = env["HALCYRA_TEST_POSTGRES_HOST"];
  params.port = static_cast<std::uint16_t>(std::stoi(env["HALCYRA_TEST_POSTGRES_PORT"]));
  params.username = env["HALCYRA_TEST_POSTGRES_USER"];
  params.password = env["HALCYRA_TEST_POSTGRES_PASSWORD"];
  db_client::PostgresConnection admin = db_client::postgres_connect(params, std::nullopt);
  auto first = [](db_client::PostgresConnection& c, const std::string& sql) {
    return db_client::postgres_rows_to_json(c.get(), sql).rows_text.joined();
  };
  const std::string db = "halcyra_restore_interrupted_" + std::to_string(::getpid());
  first(admin, "DROP DATABASE IF EXISTS " + db);
  first(admin, "CREATE DATABASE " + db);
  {
    db_client::PostgresConnection in_db = db_client::postgres_connect(params, db);
    db_client::PostgresConnection holder = db_client::postgres_connect(params, db);
    first(in_db, "CREATE TABLE t (id int PRIMARY KEY)");
    first(in_db, "INSERT INTO t VALUES (1), (2), (3)");
    first(in_db, "CREATE TABLE u (id int PRIMARY KEY)");
    first(in_db, "INSERT INTO u VALUES (1), (2), (3), (4)");
    const std::string waiting = "SELECT count(*) AS n FROM pg_stat_activity WHERE datname = '" +
                                db + "' AND wait_event_type = 'Lock'";
    for (bool served : {false, true}) {
      SCOPED_TRACE(served ? "served" : "in-process");
      if (served) serve();
      const Json form = {{"name", served ? "restored beside serve" : "restored"},
                         {"type", "postgresql"},
                         {"host", params.host},
                         {"port", params.port},
                         {"username", params.username},
                         {"password", *params.password},
                         {"connection_timeout", 5},
                         {"save_password", true}};
      Finished made = invoke({"db_client_create_connection", json::dump(Json{{"payload", form}})});
      ASSERT_EQ(made.exit_code, 0) << made.err;
      const Json id = json::parse(made.out)["data"]["id"];
      Finished backed = invoke(
          {"db_client_create_backup", json::dump(Json{{"connectionId", id},
                                                      {"dbName", db},
                                                      {"backupName", served ? "served" : "alone"},
                                                      {"outputDir", (root() / "backups").string()},
                                                      {"comment", ""}})});
      ASSERT_EQ(backed.exit_code, 0) << backed.err;
      const Json backup = json::parse(backed.out)["data"]["id"];
      first(holder, "BEGIN");
      first(holder, "LOCK TABLE u IN ACCESS EXCLUSIVE MODE");
      auto restore =
          start({"invoke", "db_client_restore_backup", json::dump(Json{{"backupId", backup}}),
                 "--data-dir", data_dir_.string()});
      ASSERT_TRUE(wait_until([&] { return first(admin, waiting) == R"([{"n":"1"}])"; }, 10s))
          << "the restore never waited: " << restore->err();
      restore->signal(SIGINT);
      EXPECT_EQ(restore->wait_exit(10s), 130);
      EXPECT_TRUE(wait_until([&] { return first(admin, waiting) == R"([{"n":"0"}])"; }, 5s))
          << "a statement of the restore still waits";
      std::this_thread::sleep_for(1s);
      first(holder, "COMMIT");          // the lock let go
      std::this_thread::sleep_for(1s);  // what a queued statement would have done by now
      EXPECT_EQ(first(in_db, "SELECT count(*) AS n FROM u"), R"([{"n":"4"}])");
      EXPECT_NO_THROW(first(in_db, "SELECT count(*) AS n FROM t")) << "t is gone";
    }
  }
  first(admin, "DROP DATABASE IF EXISTS " + db);
}

// A disk scan from the command line ends before the process does, with its result counted
// (it used to be cancelled by the process's end and report no files); one of a folder that is
// gone meanwhile is refused before any work starts.
TEST_F(InvokeTest, ADiskScanIsWaitedForUntilItsResult) {
  fs::path scanned = root() / "scanned";
  fs::create_directories(scanned / "sub");
  for (int i = 0; i < 30; ++i) std::ofstream(scanned / "sub" / (std::to_string(i) + ".txt")) << i;
  Json request = {{"root", scanned.string()}, {"apparentSize", true}, {"includeHidden", true}};
  Finished scan = invoke({"cleanup_start_scan", json::dump(Json{{"request", request}})});
  ASSERT_EQ(scan.exit_code, 0) << scan.err;
  const std::string prefix = "event cleanup:progress ";
  std::optional<Json> last;
  for (const auto& line : lines_of(scan.err))
    if (line.rfind(prefix, 0) == 0) last = json::parse(line.substr(prefix.size()));
  ASSERT_TRUE(last) << scan.err;
  EXPECT_EQ(last->value("ready", false), true) << last->dump();
  EXPECT_EQ(last->value("cancelled", true), false);
  EXPECT_EQ(last->value("files", 0), 30);

  request["root"] = (root() / "missing").string();
  Finished refused = invoke({"cleanup_start_scan", json::dump(Json{{"request", request}})});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "扫描目标不是目录\n");
}

// Work that lives in the back end's memory past its answer, run by a command line with no back
// end on the folder: a watch is kept until Ctrl+C (a line appended meanwhile arrives as its
// event, and the watch's own stop is asked at the end); a password given for the session is
// refused before it runs, since it would end with the call. Beside a running back end both go
// to it and answer at once.
TEST_F(InvokeTest, WorkOfTheBackEndsSessionIsKeptOrRefusedInProcess) {
  fs::path log = root() / "watched.log";
  std::ofstream(log) << "start\n";
  auto watch = start({"invoke", "log_watch", json::dump(Json{{"filePath", log.string()}}),
                      "--data-dir", data_dir_.string()});
  ASSERT_TRUE(wait_until([&] { return watch->err().find("Ctrl+C ends it") != std::string::npos; },
                         kStartTimeout))
      << watch->err();
  ASSERT_FALSE(watch->wait_exit(300ms)) << "the watch ended with its call";
  std::ofstream(log, std::ios::app) << "ERROR disk full\n";
  ASSERT_TRUE(wait_until(
      [&] { return watch->err().find("ERROR disk full") != std::string::npos; }, kStartTimeout))
      << watch->err();
  watch->signal(SIGINT);
  EXPECT_EQ(watch->wait_exit(20s), 0) << watch->err();
  EXPECT_NE(watch->err().find("cancelling: log_stop_watching\n"), std::string::npos)
      << watch->err();

  Json credential = {{"connectionId", 1}, {"password", "secret"}};
  Finished refused = invoke({"db_client_set_connection_credential", json::dump(credential)});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("no back end runs on the data folder"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("Nothing was run."), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");

  serve();
  Finished kept = invoke({"db_client_set_connection_credential", json::dump(credential)});
  EXPECT_EQ(kept.exit_code, 0) << kept.err;
  Finished asked = invoke({"db_client_has_connection_credential",
                           json::dump(Json{{"connectionId", 1}})});
  EXPECT_EQ(asked.exit_code, 0) << asked.err;
  EXPECT_EQ(asked.out, "{\"success\":true,\"data\":true}\n");
  Finished served_watch = invoke({"log_watch", json::dump(Json{{"filePath", log.string()}})});
  EXPECT_EQ(served_watch.exit_code, 0) << served_watch.err;
  EXPECT_EQ(served_watch.err.find("Ctrl+C ends it"), std::string::npos) << served_watch.err;
}

// A clean end removes bridge.json; a later start on a running folder says where the running
// back end is and ends; a stale bridge.json (its process gone) is no back end.
TEST_F(InvokeTest, TheBridgeFileIsTrueAndASecondStartNamesTheFirst) {
  serve();
  Json file = json::parse(read_file(data_dir_ / "bridge.json"));
  const std::string expected = "already running: " + bridge_.url + " (pid " +
                               std::to_string(file.at("pid").get<std::int64_t>()) + ")\n";
  const std::vector<std::string> second_starts[] = {
      {"serve", "--data-dir", data_dir_.string()},
      {"--data-dir", data_dir_.string()},
  };
  for (const auto& args : second_starts) {
    SCOPED_TRACE(args[0]);
    Finished second = run_to_end(args);
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.err, expected);
    // And a fresh launch address of the running back end, as a start prints its own.
    EXPECT_EQ(second.out.rfind("open: " + bridge_.url + "/__ferrowind/launch?code=", 0), 0u)
        << second.out;
  }
  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait_exit(), 0) << server_->err();
  EXPECT_FALSE(fs::exists(data_dir_ / "bridge.json"));

  // A bridge file whose process is gone: invoke runs the command itself, and the next back
  // end replaces the file.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  Json stale = {{"url", bridge_.url}, {"token", "stale"}, {"pid", gone}};
  std::ofstream(data_dir_ / "bridge.json") << json::dump(stale);
  Finished greeted = invoke({"greet", R"({"name":"Ann"})"});
  EXPECT_EQ(greeted.exit_code, 0) << greeted.err;
  EXPECT_EQ(greeted.out.rfind("\"Hello, Ann! ", 0), 0u) << greeted.out;
  server_ = start({"serve", "--data-dir", data_dir_.string()});
  EXPECT_TRUE(wait_until(
      [&] {
        auto info = wait_for_bridge(data_dir_);
        return info && info->token != "stale";
      },
      kStartTimeout))
      << server_->err();
}

// A bridge file that cannot be read (it is read strictly: a key written twice) beside a running
// back end is named at once, rather than waited past as one not yet written.
TEST_F(InvokeTest, ABridgeFileThatCannotBeReadIsNamedAtOnce) {
  serve();
  Json file = json::parse(read_file(data_dir_ / "bridge.json"));
  std::string text = json::dump(file);
  text.insert(1, "\"url\":\"http://127.0.0.1:1\",");
  std::ofstream(data_dir_ / "bridge.json") << text;
  auto start = std::chrono::steady_clock::now();
  Finished run = invoke({"get_app_version", "{}"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  const std::string named = "the bridge file " + (data_dir_ / "bridge.json").string() +
                            " cannot be read: duplicate field `url` at line 1 column";
  EXPECT_NE(run.err.find(named), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("the command was not sent"), std::string::npos) << run.err;
  // The wait for a bridge file still to come is 30 s; this is the time of a start and a read.
  EXPECT_LT(took, std::chrono::seconds(15));
  std::ofstream(data_dir_ / "bridge.json") << json::dump(file);
  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait_exit(), 0) << server_->err();
}

// Only the desktop entry on the user's own data folder registers the URL scheme: a headless
// back end, a one-shot command, the command list and a desktop entry on another folder write
// nothing into the user's desktop files.
TEST_F(InvokeTest, OnlyTheDesktopEntryOnTheOwnFolderRegistersTheUrlScheme) {
  const fs::path desktop_file = root() / "xdg-data" / "applications" / "halcyra-ferrowind.desktop";
  auto desktop_files = [&] {
    std::vector<std::string> found;
    for (const char* dir : {"home", "xdg-data", "xdg-config"}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root() / dir, ec);
           !ec && it != fs::end(it); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.ends_with(".desktop") || name == "mimeapps.list") found.push_back(it->path());
      }
    }
    return found;
  };
  auto start_and_stop = [&](const std::vector<std::string>& args, const fs::path& data) {
    auto child = start(args);
    ASSERT_TRUE(wait_for_bridge(data)) << child->err();
    ASSERT_TRUE(wait_for_log_line(data, "bridge listening on"));
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait_exit(), 0);
  };
  fs::path other = root() / "other-data";
  start_and_stop({"serve", "--data-dir", other.string()}, other);
  start_and_stop({"--data-dir", other.string()}, other);
  EXPECT_EQ(invoke({"greet", R"({"name":"Ann"})"}).exit_code, 0);
  EXPECT_EQ(run_to_end({"commands"}).exit_code, 0);
  EXPECT_EQ(desktop_files(), std::vector<std::string>{});

  // The desktop entry on the default folder ($XDG_DATA_HOME/HalcyraProduct here) registers.
  start_and_stop({}, root() / "xdg-data" / "HalcyraProduct");
  ASSERT_TRUE(fs::exists(desktop_file));
  std::string entry = read_file(desktop_file);
  EXPECT_NE(entry.find("Exec="), std::string::npos) << entry;
  EXPECT_NE(entry.find("x-scheme-handler/ferrowind"), std::string::npos) << entry;
}

}  // namespace
}  // namespace halcyra::program
