// The credential store's Secret Service path against a real keyring: gnome-keyring on the
// session bus of scripts/test-services, reached through secret-tool as the program reaches it.
// Tests of one run share the keyring, so every test names its credentials after itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "features/rpa/credentials.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/rpa/command_fixture.hpp"
#include "tests/features/rpa/env_override.hpp"
#include "tests/support/test_services_env.hpp"
#include "util/error.hpp"

namespace halcyra::rpa {
namespace {

namespace fs = std::filesystem;
using json::Json;

class SecretService : public testing::RpaCommandTest {
 protected:
  void SetUp() override {
    auto services = halcyra::testing::read_test_services(HALCYRA_TEST_SERVICES_ENV);
    auto bus = services.find("HALCYRA_TEST_SECRET_SERVICE_BUS");
    if (bus == services.end()) GTEST_SKIP() << "no test keyring: run scripts/test-services start";
    bus_ = std::make_unique<testing::EnvOverride>("DBUS_SESSION_BUS_ADDRESS", bus->second);
    prefix_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
              std::to_string(::getpid()) + "-";
  }
  void TearDown() override {
    for (const auto& name : made_) secret_tool({"clear", "target", target(name)});
  }
  // A credential name of this test's own.
  std::string name(const std::string& suffix) {
    made_.push_back(prefix_ + suffix);
    return made_.back();
  }
  static std::string target(const std::string& name) { return name + ".Ferrowind RPA"; }
  // The keyring as another program sees it.
  static platform::ChildResult secret_tool(std::vector<std::string> args,
                                           std::optional<std::string> input = std::nullopt) {
    platform::ChildOptions options;
    options.argv = {"secret-tool"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.pipe_stdin = input.has_value();
    return platform::run_child_to_end(options, input, std::chrono::seconds(30));
  }
  std::string read_failure(const std::string& credential) {
    try {
      RpaCredentials::of(app_.app()).read_secret(credential);
    } catch (const util::Error& e) {
      return e.what();
    }
    return "(read)";
  }

  std::unique_ptr<testing::EnvOverride> bus_;
  std::string prefix_;
  std::vector<std::string> made_;
};

TEST_F(SecretService, SecretsLiveInTheKeyringAndNeverInTheDataFolder) {
  const std::string login = name("login"), other = name("other");
  const std::string secret = "pass word 1\n第二行\t 😀";
  ASSERT_TRUE(app_.invoke("rpa_set_credential", {{"name", login}, {"secret", "first"}}).ok);
  ASSERT_TRUE(app_.invoke("rpa_set_credential", {{"name", " " + login + " "}, {"secret", secret}}).ok);
  ASSERT_TRUE(app_.invoke("rpa_set_credential", {{"name", other}, {"secret", "x"}}).ok);
  EXPECT_EQ(value_of("rpa_list_credentials"), Json::array({login, other}));
  EXPECT_EQ(RpaCredentials::of(app_.app()).read_secret(login), secret);

  // One item for the name, with the attributes and label other programs look it up by.
  auto found = secret_tool({"lookup", "target", target(login)});
  EXPECT_EQ(found.exit_code, 0) << found.stderr_bytes;
  EXPECT_EQ(found.stdout_bytes, secret);
  auto items = secret_tool({"search", "--all", "target", target(login)});
  std::string listed = items.stdout_bytes + items.stderr_bytes;
  EXPECT_NE(listed.find("label = " + target(login) + "\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("attribute.service = Ferrowind RPA\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("attribute.username = " + login + "\n"), std::string::npos) << listed;
  std::size_t count = 0;
  for (std::size_t at = listed.find("label = "); at != std::string::npos; at = listed.find("label = ", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << listed;
  EXPECT_FALSE(fs::exists(app_.data_dir() / "rpa-secrets.json"));
  EXPECT_FALSE(fs::exists(app_.data_dir() / "rpa-secret.key"));

  ASSERT_TRUE(app_.invoke("rpa_delete_credential", {{"name", login}}).ok);
  EXPECT_EQ(value_of("rpa_list_credentials"), Json::array({other}));
  EXPECT_EQ(secret_tool({"lookup", "target", target(login)}).exit_code, 1);
  EXPECT_EQ(read_failure(login), "读取凭据「" + login + "」失败：No matching entry found in secure storage");
  EXPECT_EQ(error_of("rpa_delete_credential", {{"name", login}}),
            "删除系统凭据失败：No matching entry found in secure storage");
  EXPECT_EQ(RpaCredentials::of(app_.app()).read_secret(other), "x");
}

// An item another program stored under the same target reads as the credential's secret.
TEST_F(SecretService, AnItemStoredByAnotherProgramIsRead) {
  const std::string shared = name("shared");
  auto stored = secret_tool({"store", "--label=elsewhere", "target", target(shared)}, "from-outside");
  ASSERT_EQ(stored.exit_code, 0) << stored.stderr_bytes;
  EXPECT_EQ(RpaCredentials::of(app_.app()).read_secret(shared), "from-outside");
  EXPECT_EQ(read_failure(name("absent")),
            "读取凭据「" + prefix_ + "absent」失败：No matching entry found in secure storage");
}

}  // namespace
}  // namespace halcyra::rpa
