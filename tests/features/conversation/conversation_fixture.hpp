// A data folder with the main database, a project and helpers to call the conversation,
// message and chat-item commands and to look at the tables directly.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "db/database.hpp"
#include "features/chat_message/commands.hpp"
#include "features/conversation/commands.hpp"
#include "features/message/commands.hpp"
#include "ipc/command_table.hpp"
#include "json/json.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::conversation::testing {

using json::Json;

// The commands the fixture's helpers call, which a program on this fixture binds beside its
// own (halcyra_conversation_fixture links their areas).
inline void bind_fixture_commands(ipc::CommandTable& table) {
  conversation::register_conversation_commands(table);
  message::register_message_commands(table);
  chat_message::register_chat_message_commands(table);
}

class ConversationFixture : public ::testing::Test {
 public:
  void SetUp() override { add_project("p1"); }

  halcyra::testing::InvokeResult call(const std::string& name, const Json& args) {
    return app_.invoke(name, args);
  }
  // The result of a command that must resolve.
  Json ok(const std::string& name, const Json& args) {
    auto result = app_.invoke(name, args);
    EXPECT_TRUE(result.ok) << name << ": " << result.error;
    return result.value;
  }
  std::string rejection(const std::string& name, const Json& args) {
    auto result = app_.invoke(name, args);
    EXPECT_FALSE(result.ok) << name << " resolved with " << result.dump();
    return result.error;
  }

  template <class F>
  auto with_db(F&& work) {
    return db::with_database(std::forward<F>(work));
  }
  template <class... Params>
  void sql(const std::string& statement, const Params&... params) {
    with_db([&](db::Connection& c) { c.execute(statement, params...); });
  }
  template <class T, class... Params>
  T value(const std::string& query, const Params&... params) {
    return with_db([&](db::Connection& c) { return c.query_value<T>(query, params...); });
  }

  void add_project(const std::string& id) {
    sql("INSERT INTO projects (project_id, project_name, project_path) VALUES (?1, ?1, ?2)", id,
        "/projects/" + id);
  }
  void add_conversation(const std::string& id, const std::string& project = "p1",
                        const std::string& user = "u1", int status = 0) {
    auto created = ok("create_conversation", {{"params",
                                               {{"conversation_id", id},
                                                {"project_id", project},
                                                {"user_id", user},
                                                {"status", status}}}});
    ASSERT_EQ(created["success"], true) << json::dump(created);
  }
  // A message with a fixed creation time, so orderings are exact.
  void add_message(const std::string& id, const std::string& conversation,
                   const std::string& created_at, const Json& extra = Json::object()) {
    Json params = {{"message_id", id}, {"conversation_id", conversation}, {"project_id", "p1"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) params[it.key()] = it.value();
    ok("add_message", {{"params", params}});
    sql("UPDATE conversation_messages SET created_at = ?1, updated_at = ?1 WHERE message_id = ?2",
        created_at, id);
  }
  void add_chat_item(const Json& payload) { ok("create_chat_message", {{"messageData", payload}}); }

  halcyra::testing::TestApp app_;
};

// "YYYY-MM-DD HH:MM:SS", the form of SQLite's datetime('now').
inline bool is_sqlite_datetime(const std::string& text) {
  if (text.size() != 19) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = i == 4 || i == 7     ? c == '-'
              : i == 10            ? c == ' '
              : i == 13 || i == 16 ? c == ':'
                                   : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

inline std::string keys_of(const Json& object) {
  std::string keys;
  for (auto it = object.begin(); it != object.end(); ++it)
    keys += (keys.empty() ? "" : ",") + it.key();
  return keys;
}

}  // namespace halcyra::conversation::testing
