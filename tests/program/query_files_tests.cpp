// The query files sqlcmd and sqlplus read (a credential may stand in them) outlive no back end:
// a back end killed while the tool runs leaves its file behind, and the next start removes it.
// Stand-ins on PATH take the place of the tools: they note the file they were given and sleep.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "tests/program/support/bridge_call.hpp"
#include "tests/program/support/program_process.hpp"

namespace halcyra::program {
namespace {

using json::Json;
using namespace std::chrono_literals;

constexpr const char* kSecret = "s3cret-query-pw";

class QueryFiles : public ProcessTest {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "bin");
    fs::create_directories(root() / "tmp");
    set_env("PATH", (root() / "bin").string() + ":/usr/bin:/bin");
    set_env("TMPDIR", (root() / "tmp").string());
  }
  // A stand-in that writes the path of its query file (after -i, or after "@") to the marker
  // and sleeps.
  void stub(const std::string& name) {
    const fs::path path = root() / "bin" / name;
    std::ofstream(path) << "#!/bin/sh\n"
                           "for a in \"$@\"; do case \"$a\" in @*) file=${a#@};; esac; done\n"
                           "while [ $# -gt 0 ]; do [ \"$1\" = -i ] && file=$2; shift; done\n"
                           "printf '%s' \"$file\" > \"" + (root() / (name + ".marker")).string() +
                               "\"\nexec sleep 600\n";
    ::chmod(path.c_str(), 0755);
  }
  // Every file under the root whose name has the query files' form.
  std::vector<fs::path> query_files() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("ferrowind-query-") || name.starts_with("ferrowind-oracle-"))
        found.push_back(entry.path());
    }
    return found;
  }
};

TEST_F(QueryFiles, AQueryFileLeftByAKilledBackEndGoesAtTheNextStart) {
  struct Case {
    const char* tool;
    const char* kind;
    Json config;
  };
  const Case cases[] = {
      {"sqlcmd", "sqlServerQuery",
       {{"server", "db1"}, {"sql", std::string("SELECT '") + kSecret + "'"}, {"timeoutMs", 600000}}},
      {"sqlplus", "oracleQuery",
       {{"connection", "${login}"}, {"sql", std::string("SELECT '") + kSecret + "' FROM dual"},
        {"timeoutMs", 600000}}},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    stub(c.tool);
    const fs::path data = root() / ("data-" + std::to_string(++serial));
    auto first = start({"serve", "--data-dir", data.string()});
    auto bridge = wait_for_bridge(data);
    ASSERT_TRUE(bridge) << first->err();
    const Json at = {{"x", 0}, {"y", 0}};
    Json workflow = {
        {"id", "wf-query"},
        {"name", "Query"},
        {"updatedAt", "2026-01-01T00:00:00+00:00"},
        {"variables", Json::array({{{"name", "login"}, {"value", "scott@db1"}}})},
        {"nodes", Json::array({{{"id", "s"}, {"kind", "start"}, {"position", at}},
                               {{"id", "n"}, {"kind", c.kind}, {"position", at}, {"config", c.config}},
                               {{"id", "e"}, {"kind", "end"}, {"position", at}}})},
        {"edges", Json::array({{{"id", "e1"}, {"source", "s"}, {"target", "n"}, {"sourceHandle", nullptr}},
                               {{"id", "e2"}, {"source", "n"}, {"target", "e"}, {"sourceHandle", nullptr}}})}};
    const Json saved = bridge_call(*bridge, "rpa_save_workflow", {{"workflow", workflow}});
    const Json ran = bridge_call(*bridge, "rpa_run_workflow", {{"id", "wf-query"}, {"headless", true}});

    // The tool runs with its file, which holds the secret, in the data folder's owner-only folder.
    const fs::path marker = root() / (std::string(c.tool) + ".marker");
    ASSERT_TRUE(wait_until([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, 30s))
        << json::dump(saved) << json::dump(ran);
    const fs::path file = read_file(marker);
    EXPECT_EQ(file.parent_path(), data / "rpa" / "tool-scripts");
    EXPECT_NE(read_file(file).find(kSecret), std::string::npos);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

    first->signal(SIGKILL);
    first->wait_exit(5s);
    ASSERT_EQ(query_files(), std::vector<fs::path>{file});  // the kill left it

    // What earlier builds left in the temporary folder goes too once it is an hour old (no
    // node runs longer); a newer one may be another back end's, in use.
    const fs::path former = root() / "tmp" / "ferrowind-query-0b5cbd6e-3c1f-4c47-9a57-8f6f2b1e0c11.sql";
    const fs::path recent = root() / "tmp" / "ferrowind-oracle-7d1e4f2a-5b6c-4d8e-9f01-23456789abcd.sql";
    std::ofstream(former) << kSecret;
    std::ofstream(recent) << kSecret;
    fs::last_write_time(former, fs::file_time_type::clock::now() - 2h);

    fs::remove(data / "bridge.json");
    auto next = start({"serve", "--data-dir", data.string()});
    ASSERT_TRUE(wait_for_bridge(data)) << next->err();
    EXPECT_EQ(query_files(), std::vector<fs::path>{recent});
    fs::remove(recent);
    next->signal(SIGTERM);
    EXPECT_EQ(next->wait_exit(10s), 0);
    fs::remove(marker);
  }
}

}  // namespace
}  // namespace halcyra::program
