// A test application with helpers to save connections and run db_client_ commands.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/test_support.hpp"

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
};

}  // namespace halcyra::db_client::test
