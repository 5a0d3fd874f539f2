// A test application with helpers to save connections and run db_client_ commands.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_support.hpp"
#include "util/text_parse.hpp"

namespace halcyra::db_client::test {

struct DbClientApp {
  halcyra::testing::TestApp app;

  // The envelope a command resolved with (the call must not reject).
  json::Json call(const std::string& name, const json::Json& args = json::Json::object()) {
    auto result = app.invoke(name, args);
    EXPECT_TRUE(result.ok) << name << ": " << result.error;
    return result.value;
  }
  json::Json data(const std::string& name, const json::Json& args = json::Json::object()) {
    json::Json reply = call(name, args);
    EXPECT_EQ(reply.value("success", false), true) << name << ": " << json::dump(reply);
    return reply.value("data", json::Json());
  }
  std::string error(const std::string& name, const json::Json& args = json::Json::object()) {
    json::Json reply = call(name, args);
    EXPECT_EQ(reply.value("success", true), false) << name << ": " << json::dump(reply);
    return reply.value("error", std::string());
  }
  std::int64_t create(const json::Json& payload) {
    json::Json record = data("db_client_create_connection", {{"payload", payload}});
    return record.value("id", std::int64_t{-1});
  }
  json::Json run(std::int64_t id, const std::string& sql, json::Json db_name = nullptr) {
    return call("db_client_run_query",
                {{"connectionId", id}, {"dbName", db_name}, {"sqlText", sql}});
  }
  json::Json history(std::int64_t id) {
    return data("db_client_list_query_history", {{"connectionId", id}});
  }

  // Databases of a test on the server of the connection `id` of `type` ("mysql",
  // "postgresql"): each made afresh (dropped first; MariaDB's in utf8mb4), then dropped.
  void fresh_databases(std::int64_t id, const std::string& type,
                       const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      drop_databases(id, type, {name});
      json::Json made = run(id, "CREATE DATABASE " + quoted(type, name) +
                                    (type == "mysql" ? " CHARACTER SET utf8mb4" : ""));
      ASSERT_EQ(made["success"], true) << json::dump(made);
    }
  }
  void drop_databases(std::int64_t id, const std::string& type,
                      const std::vector<std::string>& names) {
    for (const std::string& name : names)
      run(id, "DROP DATABASE IF EXISTS " + quoted(type, name));
  }

 private:
  static std::string quoted(const std::string& type, const std::string& name) {
    const char* quote = type == "mysql" ? "`" : "\"";
    return quote + name + quote;
  }
};

// A text's lines as texts of their own (util::split_text_lines).
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view line : util::split_text_lines(text)) out.emplace_back(line);
  return out;
}

}  // namespace halcyra::db_client::test

// The helpers by their short names in the area's tests.
namespace halcyra::db_client {
using test::DbClientApp;
using test::lines_of;
}  // namespace halcyra::db_client
