// The servers scripts/test-services starts, as KEY=value lines in build/test-services.env (or
// the file TEST_SERVICES_ENV names). Shared by the tests and benchmarks that talk to them.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace halcyra::testing {

// default_path: the build's own file (each target is told it as HALCYRA_TEST_SERVICES_ENV).
inline std::map<std::string, std::string> read_test_services(const char* default_path) {
  const char* override_path = std::getenv("TEST_SERVICES_ENV");
  std::ifstream in(override_path ? override_path : default_path);
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

}  // namespace halcyra::testing
