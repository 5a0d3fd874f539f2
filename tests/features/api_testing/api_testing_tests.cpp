// Test projects, environments and variables through the commands, on a fresh main database.
#include <gtest/gtest.h>

#include <filesystem>

#include "db/database.hpp"
#include "tests/support/test_support.hpp"
#include "util/files.hpp"

namespace halcyra::api_testing {
namespace {

struct ApiTesting : ::testing::Test {
  halcyra::testing::TestApp t;

  json::Json ok(const std::string& name, const json::Json& args = json::Json::object()) {
    auto result = t.invoke(name, args);
    EXPECT_TRUE(result.ok) << name << ": " << result.error;
    return result.value;
  }
  std::string rejected(const std::string& name, const json::Json& args) {
    auto result = t.invoke(name, args);
    EXPECT_FALSE(result.ok) << name << ": " << result.dump();
    return result.error;
  }
  void add_project(const std::string& id) {
    db::with_database([&](db::Connection& c) {
      return c.execute("INSERT INTO projects (project_id, project_name, project_path) VALUES "
                       "(?1, ?1, ?1)",
                       id);
    });
  }
};

TEST_F(ApiTesting, TestProjectsAreFoundByPathAndKeepTheirPlace) {
  add_project("p1");
  json::Json first = ok("create_test_api_project", {{"name", "A"},
                                                     {"projectId", "p1"},
                                                     {"spec", R"({"openapi":"3.0"})"},
                                                     {"projectPath", "/w/a"}});
  ASSERT_EQ(first["created"], true);
  std::string id = first["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(first["project"]["spec"], R"({"openapi":"3.0"})");  // text, not parsed
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "id", "project", "created"}));

  // The same path hands back the first record; no "id" key, the new name dropped.
  json::Json again = ok("create_test_api_project", {{"name", "B"}, {"projectPath", "/w/a"}});
  EXPECT_EQ(again["created"], false);
  EXPECT_FALSE(again.contains("id"));
  EXPECT_EQ(again["project"]["name"], "A");
  // Blanks around the path make another path.
  EXPECT_EQ(ok("create_test_api_project", {{"name", "C"}, {"projectPath", " /w/a"}})["created"],
            true);
  // Empty paths never collide; two blank ones do, through the unique index.
  ok("create_test_api_project", {{"name", "E1"}, {"projectPath", ""}});
  EXPECT_EQ(ok("create_test_api_project", {{"name", "E2"}, {"projectPath", ""}})["created"], true);
  ok("create_test_api_project", {{"name", "S1"}, {"projectPath", "   "}});
  EXPECT_EQ(rejected("create_test_api_project", {{"name", "S2"}, {"projectPath", "   "}}),
            "Database error: UNIQUE constraint failed: test_api_projects.project_path");
  EXPECT_EQ(rejected("create_test_api_project", {{"name", "X"}, {"projectId", "nope"}}),
            "Database error: FOREIGN KEY constraint failed");

  EXPECT_EQ(ok("get_test_api_project_by_path", {{"projectPath", "/w/a"}})["id"], id);
  EXPECT_TRUE(ok("get_test_api_project_by_path", {{"projectPath", "/w/none"}}).is_null());
  EXPECT_TRUE(ok("get_test_api_project_by_id", {{"id", "none"}}).is_null());
  EXPECT_EQ(ok("list_test_api_projects", {{"projectId", "p1"}}).size(), 1u);
  EXPECT_EQ(ok("list_test_api_projects", {{"projectId", ""}}).size(), 0u);
  EXPECT_EQ(ok("list_test_api_projects").size(), 5u);

  json::Json renamed = ok("rename_test_api_project", {{"id", id}, {"name", ""}});
  EXPECT_EQ(renamed["name"], "");
  EXPECT_EQ(renamed["updated_at"], first["project"]["updated_at"]);
  EXPECT_EQ(rejected("rename_test_api_project", {{"id", "none"}, {"name", "n"}}),
            "Database error: Query returned no rows");
  EXPECT_EQ(json::dump(ok("delete_test_api_project", {{"id", "none"}})), R"({"success":true})");
  ok("delete_test_api_project", {{"id", id}});
  EXPECT_TRUE(ok("get_test_api_project_by_id", {{"id", id}}).is_null());
}

TEST_F(ApiTesting, EnvironmentsAndTheirVariables) {
  add_project("p1");
  json::Json made =
      ok("create_api_environment", {{"name", "dev"}, {"baseUrl", "http://x"}, {"projectId", "p1"}});
  EXPECT_EQ(made["success"], true);
  std::int64_t env = made["id"];
  ok("create_api_environment", {{"name", "dev"}});
  EXPECT_EQ(rejected("create_api_environment", {{"name", "x"}, {"projectId", "nope"}}),
            "Database error: FOREIGN KEY constraint failed");
  EXPECT_FALSE(t.invoke("get_api_environment_by_id", {{"id", "1"}}).ok);
  EXPECT_FALSE(t.invoke("get_api_environment_by_id", {{"id", 1.5}}).ok);
  EXPECT_EQ(ok("list_api_environments").size(), 2u);
  EXPECT_EQ(ok("list_api_environments", {{"projectId", "p1"}}).size(), 1u);
  EXPECT_EQ(ok("list_api_environments", {{"projectId", ""}}).size(), 0u);
  json::Json got = ok("get_api_environment_by_id", {{"id", env}});
  EXPECT_EQ(got["base_url"], "http://x");
  EXPECT_EQ(got["created_at"], got["updated_at"]);
  EXPECT_TRUE(ok("get_api_environment_by_id", {{"id", 999}}).is_null());
  EXPECT_EQ(json::dump(ok("rename_api_environment", {{"id", 999}, {"name", "n"}})),
            R"({"success":true})");

  // Variables: same key twice, update of one field at a time.
  std::int64_t v1 = ok("create_api_environment_variable",
                       {{"environmentId", env}, {"key", "token"}, {"value", "s3cr3t-TOKEN-value"}})["id"];
  ok("create_api_environment_variable", {{"environmentId", env}, {"key", "token"}, {"value", ""}});
  EXPECT_EQ(rejected("create_api_environment_variable",
                     {{"environmentId", 999}, {"key", "k"}, {"value", "v"}}),
            "Database error: FOREIGN KEY constraint failed");
  EXPECT_FALSE(t.invoke("create_api_environment_variable",
                        {{"environmentId", env}, {"key", "k"}, {"value", nullptr}})
                   .ok);
  ok("update_api_environment_variable", {{"id", v1}, {"value", "new-s3cr3t-TOKEN"}});
  ok("update_api_environment_variable", {{"id", v1}, {"key", ""}});
  ok("update_api_environment_variable", {{"id", v1}});
  json::Json vars = ok("list_api_environment_variables", {{"environmentId", env}});
  ASSERT_EQ(vars.size(), 2u);
  EXPECT_EQ(vars[0]["key"], "");
  EXPECT_EQ(vars[0]["value"], "new-s3cr3t-TOKEN");
  EXPECT_EQ(vars[1]["key"], "token");
  EXPECT_EQ(vars[1]["value"], "");

  // The token is sealed at rest: no main database file holds it.
  std::string stored = db::with_database([&](db::Connection& c) {
    return c.query_value<std::string>("SELECT value FROM api_environment_variables WHERE id = ?1",
                                      v1);
  });
  EXPECT_EQ(stored.rfind("enc:v1:", 0), 0u);
  db::with_database([](db::Connection& c) {
    c.execute_batch("PRAGMA wal_checkpoint(FULL)");
    return 0;
  });
  for (const auto& entry : std::filesystem::directory_iterator(t.data_dir() / "database")) {
    if (!entry.is_regular_file()) continue;
    std::string bytes = util::read_file(entry.path());
    EXPECT_EQ(bytes.find("new-s3cr3t-TOKEN"), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find("s3cr3t-TOKEN-value"), std::string::npos) << entry.path();
  }
  // A plain value written before sealing still reads.
  db::with_database([&](db::Connection& c) {
    return c.execute("UPDATE api_environment_variables SET value = 'plain' WHERE id = ?1", v1);
  });
  EXPECT_EQ(ok("list_api_environment_variables", {{"environmentId", env}})[0]["value"], "plain");

  ok("delete_api_environment", {{"id", env}});
  EXPECT_EQ(ok("list_api_environment_variables", {{"environmentId", env}}).size(), 0u);
  EXPECT_TRUE(ok("get_api_environment_by_id", {{"id", env}}).is_null());
  std::int64_t next = ok("create_api_environment", {{"name", "later"}})["id"];
  EXPECT_GT(next, env + 1);
}

}  // namespace
}  // namespace halcyra::api_testing
