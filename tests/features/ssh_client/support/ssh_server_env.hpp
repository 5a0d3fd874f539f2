// The address and credentials of the test sshd that scripts/test-services writes to
// build/test-services.env (TEST_SERVICES_ENV names another file).
#pragma once

#include <map>
#include <string>

#include "tests/support/test_services_env.hpp"

namespace halcyra::testing {

inline std::map<std::string, std::string> ssh_test_services() {
  return read_test_services(HALCYRA_TEST_SERVICES_ENV);
}

}  // namespace halcyra::testing
