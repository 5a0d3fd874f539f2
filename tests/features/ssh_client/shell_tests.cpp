// The terminal task over a real OpenSSH shell: output events, keystrokes, one-off commands on
// the terminal's connection, the exit event, closing on request, and an idle terminal asleep.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "json/json.hpp"
#include "features/ssh_client/shell.hpp"
#include "tests/support/core_support.hpp"
#include "tests/features/ssh_client/support/ssh_server_env.hpp"
#include "tests/support/wake_ups.hpp"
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
  q->send(ShellExec{"echo exec-out; echo exec-err >&2", answer, {}});
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  std::string text = result.get();
  EXPECT_NE(text.find("exec-out\n"), std::string::npos) << text;
  EXPECT_NE(text.find("exec-err\n"), std::string::npos) << text;

  auto big = std::make_shared<std::promise<std::string>>();
  auto big_result = big->get_future();
  q->send(ShellExec{"head -c 300000 /dev/zero | tr '\\0' x", big, {}});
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

// A shell that prints and ends at once: its last bytes, its end-of-file and its exit status
// come in one batch, which a read of the other stream may take off the socket; each terminal
// still reports its exit (it used to sleep on the emptied socket for good, a few times in ten
// under load).
TEST_F(ShellTaskTest, ShellsThatPrintAndEndAtOnceEachReportTheirExit) {
  constexpr int kShells = 12;
  for (int i = 0; i < kShells; ++i) {
    const std::string id = "burst-" + std::to_string(i);
    open(id);
    ASSERT_TRUE(queue(id));
    ASSERT_TRUE(queue(id)->send(
        ShellWrite{"head -c 200000 /dev/zero | tr '\\0' y; echo oops >&2; exit 3\n"}));
  }
  for (int i = 0; i < kShells; ++i) {
    const std::string id = "burst-" + std::to_string(i);
    auto exit = fresh_.events().wait_for("ssh:exit:" + id, 20s);
    ASSERT_TRUE(exit) << id;
    EXPECT_EQ(exit->payload, R"({"code":3})") << id;
  }
}

TEST_F(ShellTaskTest, CloseEndsWithoutAnExitEvent) {
  open("term-2");
  auto q = SshShellRegistry::of(fresh_.app()).take("term-2");
  ASSERT_TRUE(q);
  q->send(ShellClose{});
  EXPECT_FALSE(fresh_.events().wait_for("ssh:exit:term-2", 500ms));
}

// Two open terminals left idle sleep on their sockets and queues: over 6 s the whole process
// wakes at most twice a second (a 20 ms read time-out woke each terminal 50 times a second).
// Then keystrokes, a resize, a command on the connection and work on the terminal's thread
// still wake it at once, and the end of the registry ends both tasks.
TEST_F(ShellTaskTest, IdleTerminalsSleepUntilTheServerOrTheUserHasSomething) {
  open("idle-1");
  open("idle-2");
  for (const char* id : {"idle-1", "idle-2"}) {
    ASSERT_TRUE(queue(id));
    queue(id)->send(ShellWrite{std::string("echo ready-") + id + "\n"});
    ASSERT_TRUE(wait_output(id, std::string("ready-") + id)) << output(id);
  }
  std::this_thread::sleep_for(1s);  // the shells' prompts and the login's late packets settle
  constexpr auto kSpan = 6s;
  auto woke = testing::wake_ups_over(kSpan);
  std::printf("two idle SSH terminals over 6 s: %.2f wake-ups a second (%zu threads)%s\n",
              woke.per_second(kSpan), woke.threads, woke.busiest.c_str());
  EXPECT_LE(woke.total, 2 * 6) << woke.busiest;

  auto q = queue("idle-1");
  q->send(ShellResize{100, 40, 0, 0});
  q->send(ShellWrite{"stty size; echo typed-$((6*7))\n"});
  EXPECT_TRUE(wait_output("idle-1", "40 100")) << output("idle-1");
  EXPECT_TRUE(wait_output("idle-1", "typed-42")) << output("idle-1");
  auto answer = std::make_shared<std::promise<std::string>>();
  auto result = answer->get_future();
  q->send(ShellExec{"sleep 0.3; echo late-out", answer, {}});
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), "late-out\n");
  std::promise<bool> ran;
  auto ran_result = ran.get_future();
  q->send(ShellOpenSftp{[&ran](SshSession& session) { ran.set_value(session.handle() != nullptr); }});
  ASSERT_EQ(ran_result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ran_result.get());
}

}  // namespace
}  // namespace halcyra::ssh_client
