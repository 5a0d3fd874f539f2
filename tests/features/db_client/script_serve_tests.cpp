// A script played through the bridge of the built program (`ferrowind serve`): the back end
// sent SIGTERM mid-script ends within its bound, a COPY block and a long run of statements alike.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "json/json.hpp"
#include "tests/features/db_client/test_services.hpp"
#include "tests/support/served_program.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::db_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

json::Json call(int port, const std::string& token, const std::string& command,
                const json::Json& args) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  auto result = client.Post(("/invoke/" + command).c_str(),
                            {{"Authorization", "Bearer " + token}}, json::dump(args),
                            "application/json");
  if (!result) return json::Json();
  return json::parse(result->body);
}

TEST(ScriptServe, SigtermMidScriptEndsTheBackEndWithinItsBound) {
  if (!test::services_ready("POSTGRES")) GTEST_SKIP() << "PostgreSQL test server not running";
  halcyra::testing::TempDir scratch;
  // A COPY block of many rows, and a long run of failing statements.
  std::string copy = "CREATE TABLE big (id int, v text);\nCOPY big FROM stdin;\n";
  for (int i = 0; i < 2'000'000; ++i) copy += std::to_string(i) + "\tsome text of a row\n";
  copy += "\\.\n";
  std::string failing;
  for (int i = 0; i < 1'000'000; ++i) failing += "INSERT INTO hal_none VALUES (" + std::to_string(i) + ");\n";
  // The signal comes in the run, or while the file is still being counted (three million
  // statements take a second or two).
  std::string many;
  many.reserve(failing.size() * 3);
  for (int i = 0; i < 3; ++i) many += failing;
  struct Case {
    std::string name;
    const std::string& text;
    std::chrono::milliseconds after;
  };
  for (const auto& [name, text, after] : {Case{"copy", copy, 700ms}, Case{"failing", failing, 700ms},
                                          Case{"counting", many, 60ms}}) {
    SCOPED_TRACE(name);
    const fs::path file = scratch.path() / (name + ".sql");
    util::write_file(file, text);
    halcyra::testing::TempDir served_scratch;
    halcyra::testing::ServedProgram served(FERROWIND_EXE, served_scratch.path());
    auto bridge = served.bridge();
    ASSERT_TRUE(bridge) << served.log();
    auto [port, token] = *bridge;
    json::Json form = test::server_form("POSTGRES", "postgresql");
    json::Json made = call(port, token, "db_client_create_connection", {{"payload", form}});
    ASSERT_EQ(made["success"], true) << json::dump(made);
    const std::int64_t id = made["data"]["id"];
    std::thread caller([&, port = port, token = token] {
      call(port, token, "db_client_execute_sql_file",
           {{"connectionId", id}, {"dbName", "postgres"}, {"filePath", file.string()}});
    });
    std::this_thread::sleep_for(after);
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_TRUE(served.ends_on_sigterm_within(1s)) << "serve still running 1 s after SIGTERM";
    std::printf("%s: ended %lld ms after SIGTERM\n", name.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - sent)
                                           .count()));
    caller.join();
  }
}

}  // namespace
}  // namespace halcyra::db_client
