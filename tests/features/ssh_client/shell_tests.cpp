// The terminal task over a real OpenSSH shell: output events, keystrokes, one-off commands on
// the terminal's connection, the exit event and closing on request.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "json/json.hpp"
#include "features/ssh_client/shell.hpp"
#include "tests/support/core_support.hpp"
#include "tests/features/ssh_client/support/ssh_server_env.hpp"
#include "util/base64.hpp"

namespace halcyra::ssh_client {
namespace {

using namespace std::chrono_literals;

class ShellTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing::ssh_test_services();
    if (env_["SSH_TEST_PORT"].empty()) GTEST_SKIP() << "no test sshd (scripts/test-services)";
  }
  void open(const std::string& id) {
    start_shell_session(fresh_.app(), id,
                        ssh_connect(testing::ssh_test_key_target(env_), false,
                                    std::make_shared<SessionStops>()),
                        0, 0);
  }
  std::shared_ptr<ShellQueue> queue(const std::string& id) {
    return SshShellRegistry::of(fresh_.app()).find(id);
  }
  // Everything the terminal printed so far.
  std::string output(const std::string& id) {
    std::string text;
    for (const app::Event& e : fresh_.events().events())
      if (e.name == "ssh:data:" + id)
        text += util::base64_decode(json::parse(e.payload)["dataBase64"].get<std::string>());
    return text;
  }
  bool wait_output(const std::string& id, const std::string& needle) {
    for (int i = 0; i < 250; ++i) {
      if (output(id).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::map<std::string, std::string> env_;
  testing::FreshApp fresh_;
};

TEST_F(ShellTaskTest, RelaysOutputRunsCommandsAndReportsTheExit) {
  open("term-1");
  auto q = queue("term-1");
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->send(ShellWrite{"echo marker-$((40+2))\n"}));
  EXPECT_TRUE(wait_output("term-1", "marker-42")) << output("term-1");
  q->send(ShellResize{0, 0, 0, 0});

  auto answer = std::make_shared<std::promise<std::string>>();
  auto result = answer->get_future();
  q->send(ShellExec{"echo exec-out; echo exec-err >&2", answer});
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  std::string text = result.get();
  EXPECT_NE(text.find("exec-out\n"), std::string::npos) << text;
  EXPECT_NE(text.find("exec-err\n"), std::string::npos) << text;

  auto big = std::make_shared<std::promise<std::string>>();
  auto big_result = big->get_future();
  q->send(ShellExec{"head -c 300000 /dev/zero | tr '\\0' x", big});
  ASSERT_EQ(big_result.wait_for(10s), std::future_status::ready);
  std::string cut = big_result.get();
  EXPECT_EQ(cut.substr(cut.size() - std::string("\n…输出已截断").size()), "\n…输出已截断");

  q->send(ShellWrite{"exit 3\n"});
  auto exit = fresh_.events().wait_for("ssh:exit:term-1", 10s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->payload, R"({"code":3})");
  EXPECT_FALSE(queue("term-1"));
  EXPECT_FALSE(q->send(ShellWrite{"late"}));
}

TEST_F(ShellTaskTest, CloseEndsWithoutAnExitEvent) {
  open("term-2");
  auto q = SshShellRegistry::of(fresh_.app()).take("term-2");
  ASSERT_TRUE(q);
  q->send(ShellClose{});
  EXPECT_FALSE(fresh_.events().wait_for("ssh:exit:term-2", 500ms));
}

}  // namespace
}  // namespace halcyra::ssh_client
