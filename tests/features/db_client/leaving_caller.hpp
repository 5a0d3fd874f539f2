// A database command whose caller leaves when the test says so, and the test servers' own lists
// of the statements they run.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "features/db_client/servers.hpp"
#include "tests/features/db_client/db_client_fixture.hpp"
#include "tests/features/db_client/test_services.hpp"
#include "tests/support/leaving_call.hpp"

namespace halcyra::db_client::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the command as the bridge's caller does (testing::LeavingCall), its caller leaving `after`
// it began; answers once the command has answered (its reply is of no interest: its caller is
// gone), with how long after the leaving that was. `before_leaving` looks at the server just
// before the leaving.
inline Clock::duration call_and_leave(DbClientApp& t, const std::string& command,
                                      const json::Json& args, std::chrono::milliseconds after,
                                      const std::function<void()>& before_leaving = {}) {
  halcyra::testing::LeavingCall call(t.app.invoker(), command, args);
  std::this_thread::sleep_for(after);
  if (before_leaving) before_leaving();
  call.leave();
  const auto took = std::chrono::duration_cast<Clock::duration>(call.answered_after_leaving());
  EXPECT_LT(took, 3s + kServerCancelLimit) << command << " answered late";
  return took;
}

// The statements of a test server that hold `marker`, beside the one that asks; a statement
// run on the list's own connection; the text of the first value a query answers.
struct ServerList {
  std::function<long(const std::string& marker)> count;
  std::function<void(const std::string& sql)> run;
  std::function<std::string(const std::string& sql)> first;
};

inline std::string first_value(RowSet set) {
  json::Json rows = set.rows_json();
  if (rows.empty() || rows[0].empty()) return "(none)";
  const json::Json& v = rows[0].begin().value();
  return v.is_string() ? v.get<std::string>() : json::dump(v);
}

inline ServerList postgres_list() {
  auto c = std::make_shared<PostgresConnection>(
      postgres_connect(test::postgres_server_params(), std::nullopt));
  return {
      [c](const std::string& marker) {
        RowSet set = postgres_rows_to_json(
            c->get(), "SELECT count(*) AS n FROM pg_stat_activity WHERE query LIKE '%" + marker +
                          "%' AND pid <> pg_backend_pid()");
        return std::stol(set.rows_json()[0]["n"].get<std::string>());
      },
      [c](const std::string& sql) { postgres_rows_to_json(c->get(), sql); },
      [c](const std::string& sql) { return first_value(postgres_rows_to_json(c->get(), sql)); }};
}

inline ServerList mysql_list() {
  auto c = std::make_shared<MysqlConnection>(
      mysql_connect(mysql_connect_options(server_form("MYSQL", "mysql")), std::nullopt));
  return {[c](const std::string& marker) {
            RowSet set = mysql_rows_to_json(
                c->get(),
                "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE INFO "
                "LIKE '%" +
                    marker + "%' AND ID <> CONNECTION_ID()");
            return std::stol(set.rows_json()[0]["n"].get<std::string>());
          },
          [c](const std::string& sql) { mysql_rows_to_json(c->get(), sql); },
          [c](const std::string& sql) { return first_value(mysql_rows_to_json(c->get(), sql)); }};
}

// Until `done` holds, at most `limit`; whether it did.
inline bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  for (const auto until = Clock::now() + limit; Clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

inline std::string marker(const std::string& what) {
  static int n = 0;
  return "halcyra_cancel_" + std::to_string(getpid()) + "_" + what + "_" + std::to_string(++n);
}

}  // namespace halcyra::db_client::test
