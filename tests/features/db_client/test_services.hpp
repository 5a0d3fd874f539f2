// The servers scripts/test-services starts, read from build/test-services.env (or the file
// TEST_SERVICES_ENV names). A test that needs one fails clearly when it is not running.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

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

}  // namespace halcyra::db_client::test
