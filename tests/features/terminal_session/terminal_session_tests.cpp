// Saved terminal sessions in the main database, passwords protected at rest.
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::terminal_session {
namespace {

using testing::TestApp;

class TerminalSessionTest : public ::testing::Test {
 protected:
  TestApp app_;

  std::string create(json::Json args) {
    auto r = app_.invoke("create_terminal_session", args);
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok ? r.value["id"].get<std::string>() : "";
  }
  json::Json list(json::Json args = json::Json::object()) {
    auto r = app_.invoke("list_terminal_sessions", args);
    EXPECT_TRUE(r.ok) << r.error;
    return r.value["sessions"];
  }
  std::optional<std::string> stored_password(const std::string& id) {
    return db::with_database([&](db::Connection& c) {
      return c.prepare("SELECT password FROM terminal_sessions WHERE id = ?1")
          .bind_all(id)
          .query_row([](const db::Row& row) { return row.get<std::optional<std::string>>(0); });
    });
  }
  void add_project(const std::string& id) {
    db::with_database([&](db::Connection& c) {
      return c
          .prepare(
              "INSERT INTO projects (project_id, project_name, project_path) VALUES (?1, ?1, ?1)")
          .bind_all(id)
          .execute();
    });
  }
};

TEST_F(TerminalSessionTest, CreatedWithNothingHasTheDefaults) {
  std::string id = create(json::Json::object());
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  auto sessions = list();
  ASSERT_EQ(sessions.size(), 1u);
  auto s = sessions[0];
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "project_id", "session_name",
                                            "session_type", "host", "port", "username", "password",
                                            "connection_config", "terminal_config", "status", "cwd",
                                            "created_at", "updated_at", "ended_at"}));
  EXPECT_EQ(s["session_id"], id);
  EXPECT_EQ(s["session_name"], "");
  EXPECT_EQ(s["session_type"], "local");
  EXPECT_EQ(s["status"], "active");
  for (const char* key : {"project_id", "host", "port", "username", "password", "connection_config",
                          "terminal_config", "cwd", "ended_at"})
    EXPECT_TRUE(s[key].is_null()) << key;
  EXPECT_EQ(s["created_at"], s["updated_at"]);
  EXPECT_EQ(app_.invoke("create_terminal_session", {{"projectId", "missing"}}).error,
            "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(TerminalSessionTest, PasswordsAreProtectedAtRest) {
  add_project("p1");
  std::string id = create({{"projectId", "p1"},
                           {"sessionName", "prod"},
                           {"host", "h"},
                           {"port", 22},
                           {"username", "u"},
                           {"password", "s3cret pässword"}});
  auto stored = stored_password(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->rfind("enc:v1:", 0), 0u);
  EXPECT_EQ(stored->find("s3cret"), std::string::npos);
  EXPECT_EQ(list({{"projectId", "p1"}})[0]["password"], "s3cret pässword");
  EXPECT_EQ(app_.invoke("search_terminal_sessions", {{"projectId", "p1"}, {"keyword", "PRO"}})
                .value["sessions"][0]["password"],
            "s3cret pässword");
  // A plain value of an older row reads back as it is, and survives an update without one.
  db::with_database([&](db::Connection& c) {
    return c.prepare("UPDATE terminal_sessions SET password = 'legacy' WHERE id = ?1")
        .bind_all(id)
        .execute();
  });
  EXPECT_TRUE(app_.invoke("update_terminal_session", {{"sessionId", id}, {"host", "h2"}}).ok);
  EXPECT_EQ(list()[0]["password"], "legacy");
  EXPECT_TRUE(app_.invoke("update_terminal_session", {{"sessionId", id}, {"password", "new"}}).ok);
  EXPECT_NE(stored_password(id), "new");
  EXPECT_EQ(list()[0]["password"], "new");
  // The key file is owner-only.
  struct stat info {};
  ASSERT_EQ(::stat((app_.data_dir() / "database" / "terminal-secret.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(TerminalSessionTest, ListSearchUpdateEndDelete) {
  add_project("p1");
  add_project("p2");
  std::string a = create({{"projectId", "p1"}, {"sessionName", "Alpha_1"}});
  std::string b = create({{"projectId", "p1"}, {"sessionName", "beta"}});
  std::string c = create({{"projectId", "p2"}, {"sessionName", "alpha"}});
  std::string d = create({{"sessionName", "alpha none"}});
  EXPECT_EQ(list().size(), 4u);
  EXPECT_EQ(list({{"projectId", "p1"}}).size(), 2u);
  EXPECT_EQ(list({{"projectId", "none"}}).dump(), "[]");
  auto search = [&](const std::string& keyword) {
    std::vector<std::string> ids;
    auto found =
        app_.invoke("search_terminal_sessions", {{"projectId", "p1"}, {"keyword", keyword}});
    for (auto& s : found.value["sessions"]) ids.push_back(s["session_id"]);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  std::string e = create({{"projectId", "p1"}, {"sessionName", "50% off"}});
  std::string f = create({{"projectId", "p1"}, {"sessionName", "back\\slash"}});
  std::vector<std::string> all{a, b, e, f};
  std::sort(all.begin(), all.end());
  // "%", "_" and "\" in the keyword are the characters themselves, never wildcards.
  struct Case {
    std::string keyword;
    std::vector<std::string> found;
  } cases[] = {
      {"", all},        {"%", {e}},  {"_", {a}},        {"ALPHA", {a}}, {"a_1", {a}},
      {"b_ta", {}},     {"0%", {e}}, {"%o", {}},        {"\\", {f}},   {"k\\s", {f}},
      {"back_slash", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(search(c.keyword), c.found) << c.keyword;
  EXPECT_TRUE(app_.invoke("delete_terminal_sessions", {{"sessionIds", {e, f}}}).ok);

  EXPECT_TRUE(app_.invoke("update_terminal_session", {{"sessionId", a},
                                                      {"sessionName", ""},
                                                      {"port", 2222},
                                                      {"status", "idle"},
                                                      {"cwd", nullptr}})
                  .ok);
  auto updated = list({{"projectId", "p1"}});
  for (auto& s : updated)
    if (s["session_id"] == a) {
      EXPECT_EQ(s["session_name"], "");
      EXPECT_EQ(s["port"], 2222);
      EXPECT_EQ(s["status"], "idle");
    }
  EXPECT_TRUE(app_.invoke("update_terminal_session", {{"sessionId", "nope"}}).ok);

  EXPECT_TRUE(app_.invoke("end_terminal_session", {{"id", b}}).ok);
  EXPECT_EQ(list({{"projectId", "p1"}}).size(), 1u);
  EXPECT_EQ(search("beta").size(), 0u);
  auto ended = db::with_database([&](db::Connection& conn) {
    return conn.prepare("SELECT status, ended_at IS NOT NULL FROM terminal_sessions WHERE id = ?1")
        .bind_all(b)
        .query_row(
            [](const db::Row& r) { return r.get<std::string>(0) + std::to_string(r.get<int>(1)); });
  });
  EXPECT_EQ(ended, "inactive1");

  EXPECT_TRUE(app_.invoke("delete_terminal_session", {{"sessionId", b}}).ok);
  auto many = app_.invoke("delete_terminal_sessions", {{"sessionIds", {c, c, "unknown", d}}});
  EXPECT_EQ(many.dump(), R"({"success":true,"deleted_count":2})");
  EXPECT_EQ(app_.invoke("delete_terminal_sessions", {{"sessionIds", json::Json::array()}}).dump(),
            R"({"success":true,"deleted_count":0})");
  EXPECT_EQ(list().size(), 1u);
  EXPECT_EQ(app_.invoke("create_terminal_session", {{"port", "22"}}).error,
            "invalid args `port` for command `create_terminal_session`: invalid type: string "
            "\"22\", expected i64");
}

// Create and update read the same session fields, but only update reads "status": a create
// takes none (an ill-typed one is not looked at), and the first bad key of a call is the one
// named.
TEST_F(TerminalSessionTest, CreateAndUpdateReadTheirOwnKeysInOrder) {
  std::string id = create(json::Json::object());
  struct Case {
    const char* command;
    json::Json args;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"create_terminal_session", {{"status", 5}}, ""},
      {"update_terminal_session",
       {{"sessionId", id}, {"status", 5}},
       "invalid args `status` for command `update_terminal_session`: invalid type: integer `5`, "
       "expected a string"},
      {"update_terminal_session",
       {{"port", "22"}, {"cwd", 1}},
       "invalid args `sessionId` for command `update_terminal_session`: command "
       "update_terminal_session missing required key sessionId"},
      {"create_terminal_session",
       {{"cwd", 1}, {"host", 2}},
       "invalid args `host` for command `create_terminal_session`: invalid type: integer `2`, "
       "expected a string"},
  };
  for (const Case& c : cases) {
    auto reply = app_.invoke(c.command, c.args);
    EXPECT_EQ(reply.ok, c.error.empty()) << c.command << " " << c.args.dump();
    EXPECT_EQ(reply.error, c.error) << c.command << " " << c.args.dump();
  }
  auto sessions = list();
  ASSERT_EQ(sessions.size(), 2u);
  for (auto& s : sessions) EXPECT_EQ(s["status"], "active");
}

}  // namespace
}  // namespace halcyra::terminal_session
