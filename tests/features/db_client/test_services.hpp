// The servers scripts/test-services starts, read from build/test-services.env (or the file
// TEST_SERVICES_ENV names). A test that needs one fails clearly when it is not running.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "features/db_client/servers.hpp"
#include "json/json.hpp"
#include "tests/support/test_services_env.hpp"

namespace halcyra::db_client::test {

inline const std::map<std::string, std::string>& test_services() {
  static const std::map<std::string, std::string> values =
      halcyra::testing::read_test_services(HALCYRA_TEST_SERVICES_ENV);
  return values;
}

// The value, or a test failure naming the missing server set-up.
inline std::string service(const std::string& key) {
  auto it = test_services().find(key);
  if (it == test_services().end()) {
    ADD_FAILURE() << key << " missing: start the test servers with `scripts/test-services start` "
                  << "(make test does) so that " << HALCYRA_TEST_SERVICES_ENV << " lists them";
    return "";
  }
  return it->second;
}

inline bool services_ready(const char* prefix) {
  return test_services().count(std::string("HALCYRA_TEST_") + prefix + "_PORT") != 0;
}

// A name of this test process's own, so that runs side by side never meet.
inline std::string unique(const std::string& base) {
  return base + "_" + std::to_string(getpid());
}

// A connection record for the test server of `prefix` ("MYSQL", "POSTGRES", "REDIS").
inline json::Json server_form(const char* prefix, const std::string& type) {
  std::string p = std::string("HALCYRA_TEST_") + prefix + "_";
  json::Json form = {{"name", unique(type)},
                     {"type", type},
                     {"host", service(p + "HOST")},
                     {"port", std::stoi(service(p + "PORT"))},
                     {"connection_timeout", 5},
                     {"save_password", true}};
  if (type != "redis") form["username"] = service(p + "USER");
  form["password"] = service(p + "PASSWORD");
  return form;
}

// How to reach the test PostgreSQL server as its own user.
inline PostgresConnectParams postgres_server_params() {
  const std::string k = "HALCYRA_TEST_POSTGRES_";
  PostgresConnectParams p;
  p.host = service(k + "HOST");
  p.port = static_cast<std::uint16_t>(std::stoi(service(k + "PORT")));
  p.username = service(k + "USER");
  p.password = service(k + "PASSWORD");
  return p;
}

}  // namespace halcyra::db_client::test

// The helpers by their short names in the area's tests.
namespace halcyra::db_client {
using test::server_form;
using test::service;
using test::unique;
}  // namespace halcyra::db_client
