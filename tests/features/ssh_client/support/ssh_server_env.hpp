// The address and credentials of the test sshd that scripts/test-services writes to
// build/test-services.env (TEST_SERVICES_ENV names another file).
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace halcyra::testing {

inline std::map<std::string, std::string> ssh_test_services() {
  const char* override_path = std::getenv("TEST_SERVICES_ENV");
  std::ifstream in(override_path ? override_path : HALCYRA_TEST_SERVICES_ENV);
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

}  // namespace halcyra::testing
