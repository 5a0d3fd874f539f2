// The address and credentials of the test sshd that scripts/test-services writes to
// build/test-services.env (TEST_SERVICES_ENV names another file).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "features/ssh_client/store.hpp"
#include "json/json.hpp"
#include "tests/support/test_services_env.hpp"

namespace halcyra::testing {

inline std::map<std::string, std::string> ssh_test_services() {
  return read_test_services(HALCYRA_TEST_SERVICES_ENV);
}

inline std::string ssh_test_value(const std::map<std::string, std::string>& env,
                                  const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// A key login to the test sshd.
inline ssh_client::SshConnectTarget ssh_test_key_target(const std::map<std::string, std::string>& env) {
  ssh_client::SshConnectTarget target;
  target.host = ssh_test_value(env, "SSH_TEST_HOST");
  target.port = static_cast<std::uint16_t>(std::stoi(ssh_test_value(env, "SSH_TEST_PORT")));
  target.username = ssh_test_value(env, "SSH_TEST_USER");
  target.auth_kind = "key";
  target.key_path = ssh_test_value(env, "SSH_TEST_ED25519_KEY");
  return target;
}

// The test sshd as the front end saves it ("ssh_save_host"), with a key login.
inline json::Json ssh_test_saved_host(const std::map<std::string, std::string>& env) {
  return {{"name", "test"},
          {"host", ssh_test_value(env, "SSH_TEST_HOST")},
          {"port", std::stoi(ssh_test_value(env, "SSH_TEST_PORT"))},
          {"username", ssh_test_value(env, "SSH_TEST_USER")},
          {"authKind", "key"},
          {"keyPath", ssh_test_value(env, "SSH_TEST_ED25519_KEY")}};
}

}  // namespace halcyra::testing
