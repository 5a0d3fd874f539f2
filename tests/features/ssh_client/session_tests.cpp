// Connection set-up against the OpenSSH server that scripts/test-services starts (addresses in
// build/test-services.env): logins, host-key fingerprints and trust, and ProxyCommand.
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/process/child_process.hpp"
#include "features/ssh_client/session.hpp"
#include "tests/features/ssh_client/support/own_sshd.hpp"
#include "tests/features/ssh_client/support/ssh_server_env.hpp"
#include "tests/support/silent_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::ssh_client {
namespace {

std::string failure_of(const SshConnectTarget& target, bool trust_changed = false) {
  try {
    ssh_connect(target, trust_changed, std::make_shared<SessionStops>());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(connected)";
}

std::string keygen_fingerprint(const std::string& public_key) {
  auto r = platform::run_capture({"ssh-keygen", "-lf", public_key});
  std::istringstream words(r.stdout_text);
  std::string bits, fingerprint;
  words >> bits >> fingerprint;
  return fingerprint;
}

// A shell command run over the session, for checking who logged in.
std::string run_remote(SshSession& session, const std::string& command) {
  ssh_channel channel = ssh_channel_new(session.handle());
  if (!channel || ssh_channel_open_session(channel) != SSH_OK ||
      ssh_channel_request_exec(channel, command.c_str()) != SSH_OK)
    return "(exec failed)";
  std::string out;
  char buffer[256];
  int n;
  while ((n = ssh_channel_read(channel, buffer, sizeof buffer, 0)) > 0) out.append(buffer, n);
  ssh_channel_close(channel);
  ssh_channel_free(channel);
  return out;
}

class SshServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing::ssh_test_services();
    if (env_["SSH_TEST_PORT"].empty()) GTEST_SKIP() << "no test sshd (scripts/test-services)";
  }
  bool has_password() { return !env_["SSH_TEST_PASSWORD"].empty(); }

  SshConnectTarget target(const std::string& auth_kind) {
    SshConnectTarget t;
    t.host = env_["SSH_TEST_HOST"];
    t.port = static_cast<std::uint16_t>(std::stoi(env_["SSH_TEST_PORT"]));
    t.username = env_["SSH_TEST_USER"];
    t.auth_kind = auth_kind;
    if (auth_kind == "password") t.password = env_["SSH_TEST_PASSWORD"];
    return t;
  }

  std::map<std::string, std::string> env_;
};

TEST_F(SshServerTest, FingerprintEqualsSshKeygenAndKeyLoginsWork) {
  SshConnectTarget ed = target("key");
  ed.key_path = env_["SSH_TEST_ED25519_KEY"];
  SshConnection c = ssh_connect(ed, false, std::make_shared<SessionStops>());
  EXPECT_EQ(c.fingerprint, keygen_fingerprint(env_["SSH_TEST_HOST_KEY"] + ".pub"));
  // With AES instructions the transfer cipher is AES-GCM, which OpenSSH's server offers.
  if (__builtin_cpu_supports("aes")) {
    EXPECT_STREQ(ssh_get_cipher_out(c.session->handle()), "aes128-gcm@openssh.com");
  }
  EXPECT_EQ(c.fingerprint.size(), 50u);
  EXPECT_EQ(run_remote(*c.session, "echo ok"), "ok\n");

  SshConnectTarget rsa = target("key");
  rsa.key_path = env_["SSH_TEST_RSA_KEY"];
  rsa.key_passphrase = env_["SSH_TEST_RSA_PASSPHRASE"];
  EXPECT_EQ(failure_of(rsa), "(connected)");  // rsa-sha2 signatures: OpenSSH refuses ssh-rsa
}

TEST_F(SshServerTest, KeyFailuresHaveTheirTexts) {
  SshConnectTarget t = target("key");
  EXPECT_EQ(failure_of(t), "未设置私钥路径");
  t.key_path = env_["SSH_TEST_RSA_KEY"];
  t.key_passphrase = "wrong passphrase";
  EXPECT_EQ(failure_of(t).rfind("读取私钥失败: ", 0), 0u) << failure_of(t);
  t.key_passphrase = std::nullopt;
  EXPECT_EQ(failure_of(t).rfind("读取私钥失败: ", 0), 0u);
  t.key_path = env_["SSH_TEST_STRANGER_KEY"];
  EXPECT_EQ(failure_of(t), "私钥被服务器拒绝");
  SshConnectTarget capital = target("Key");  // not "key": the password road
  capital.password = std::nullopt;
  EXPECT_EQ(failure_of(capital), "未保存密码");
}

TEST_F(SshServerTest, PasswordAndKeyboardInteractiveLogins) {
  if (!has_password()) GTEST_SKIP() << "the test sshd has no password user (not root)";
  SshConnection c = ssh_connect(target("password"), false, std::make_shared<SessionStops>());
  EXPECT_EQ(run_remote(*c.session, "id -un"), env_["SSH_TEST_USER"] + "\n");

  SshConnectTarget wrong = target("password");
  wrong.password = "not-the-password";
  EXPECT_EQ(failure_of(wrong), "用户名或密码错误");

  // This user's server refuses plain passwords; keyboard-interactive asks "Password: ".
  SshConnectTarget kbd = target("password");
  kbd.username = env_["SSH_TEST_KBD_USER"];
  SshConnection k = ssh_connect(kbd, false, std::make_shared<SessionStops>());
  EXPECT_EQ(run_remote(*k.session, "id -un"), kbd.username + "\n");
  kbd.password = "wrong";
  EXPECT_EQ(failure_of(kbd), "用户名或密码错误");
}

TEST(SshConnect, AHostNameTheLibraryRefusesIsNamedInTheError) {
  for (std::string host : {"bad host", "-oProxyCommand=x", "under_score.example", "a;b"}) {
    SshConnectTarget t;
    t.host = host;
    t.port = 22;
    t.username = "someone";
    t.password = "pw";
    EXPECT_EQ(failure_of(t), "主机名无效: \"" + host + "\"");
  }
}

// The back end's end gives up a connect at any step by shutting its socket: here a host that
// takes the TCP connection and never sends its banner, which would hold the connect for its
// 30 s; and a connect begun after the stop fails at once, without a connection.
TEST(SshConnect, TheStopGivesUpAConnectToAHostThatNeverAnswers) {
  halcyra::testing::SilentServer silent;
  SshConnectTarget t;
  t.host = "127.0.0.1";
  t.port = silent.port();
  t.username = "nobody";
  t.auth_kind = "password";
  t.password = "unused";
  auto stops = std::make_shared<SessionStops>();
  std::string failure;
  std::thread connect([&] {
    try {
      ssh_connect(t, false, stops);
      failure = "(connected)";
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       silent.open_connections() == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(silent.open_connections(), 1u) << "the connect never reached the host";
  const auto stopped_at = std::chrono::steady_clock::now();
  stops->stop();
  connect.join();
  EXPECT_EQ(failure, kConnectStoppedText);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(5));
  EXPECT_EQ(silent.open_connections(), 0u) << "the connect's socket is still open";

  try {
    ssh_connect(t, false, stops);
    ADD_FAILURE() << "connected after the stop";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), kConnectStoppedText);
  }
  EXPECT_EQ(silent.open_connections(), 0u);
}

TEST(KeyboardInteractive, OnlyPasswordPromptsGetThePassword) {
  EXPECT_EQ(keyboard_interactive_answers({"Password: ", "", "Verification code: ", "密码："}, "pw"),
            (std::vector<std::string>{"pw", "", "", "pw"}));
}

TEST(HostKeyTrust, CheckAndFailureText) {
  HostKeyCheck first{std::nullopt, false, {}, false};
  EXPECT_TRUE(first.accept("SHA256:a"));
  HostKeyCheck other_case{"SHA256:A", false, {}, false};
  EXPECT_FALSE(other_case.accept("SHA256:a"));
  EXPECT_TRUE(other_case.key_changed);
  HostKeyCheck consent{"SHA256:A", true, {}, false};
  EXPECT_TRUE(consent.accept("SHA256:a"));
  EXPECT_FALSE(consent.key_changed);
  EXPECT_EQ(ssh_connect_failure_text(true, "SHA256:x", "detail", "msg"),
            "HOST_KEY_CHANGED:SHA256:x");
  EXPECT_EQ(ssh_connect_failure_text(false, "SHA256:x", "detail", "msg"), "msg\ndetail");
  EXPECT_EQ(ssh_connect_failure_text(false, "SHA256:x", "", "msg"), "msg");
}

// A private sshd over the shared configuration, with a host key of its own that the test
// can regenerate.
class OwnServer : public testing::OwnSshd {
 public:
  using OwnSshd::OwnSshd;
  std::string fingerprint() { return keygen_fingerprint((dir() / "host_key.pub").string()); }
};

TEST_F(SshServerTest, PinnedKeyIsRefusedAfterTheHostKeyIsRegenerated) {
  testing::TempDir dir;
  OwnServer server(dir.path(), env_["SSH_TEST_SSHD_CONFIG"]);
  server.start();
  SshConnectTarget t = target("key");
  t.port = server.port();
  t.key_path = env_["SSH_TEST_ED25519_KEY"];

  // Trusted on first use.
  std::string pinned = ssh_connect(t, false, std::make_shared<SessionStops>()).fingerprint;
  EXPECT_EQ(pinned, server.fingerprint());
  t.fingerprint = pinned;
  EXPECT_EQ(failure_of(t), "(connected)");

  server.stop();
  server.new_host_key();
  server.start();
  std::string renewed = server.fingerprint();
  ASSERT_NE(renewed, pinned);
  EXPECT_EQ(failure_of(t), "HOST_KEY_CHANGED:" + renewed);
  // Without credentials the key is still checked first.
  SshConnectTarget no_key = t;
  no_key.key_path = std::nullopt;
  EXPECT_EQ(failure_of(no_key), "HOST_KEY_CHANGED:" + renewed);
  // The user's consent.
  EXPECT_EQ(ssh_connect(t, true, std::make_shared<SessionStops>()).fingerprint, renewed);
}

class ProxyCommandTest : public SshServerTest {
 protected:
  void SetUp() override {
    SshServerTest::SetUp();
    if (IsSkipped()) return;
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.path().c_str(), 1);
    std::filesystem::create_directories(home_.path() / ".ssh");
  }
  void TearDown() override {
    if (!saved_home_.empty()) ::setenv("HOME", saved_home_.c_str(), 1);
  }
  void config(const std::string& text) { std::ofstream(home_.path() / ".ssh" / "config") << text; }

  testing::TempDir home_;
  std::string saved_home_;
};

TEST_F(ProxyCommandTest, ConnectsThroughNc) {
  config("Host via-proxy\n  HostName " + env_["SSH_TEST_HOST"] + "\n  Port " +
         env_["SSH_TEST_PORT"] + "\n  ProxyCommand nc %h %p\n");
  SshConnectTarget t = target("key");
  t.host = "via-proxy";
  t.port = 1;  // the configuration's port applies
  t.key_path = env_["SSH_TEST_ED25519_KEY"];
  SshConnection c = ssh_connect(t, false, std::make_shared<SessionStops>());
  EXPECT_EQ(c.fingerprint, keygen_fingerprint(env_["SSH_TEST_HOST_KEY"] + ".pub"));
  EXPECT_EQ(run_remote(*c.session, "echo through-proxy"), "through-proxy\n");

  t.fingerprint = "SHA256:" + std::string(43, 'A');
  EXPECT_EQ(failure_of(t), "HOST_KEY_CHANGED:" + c.fingerprint);
}

TEST_F(ProxyCommandTest, FailedCommandShowsItsStandardError) {
  config("Host broken\n  ProxyCommand echo no route to %h >&2; sleep 0.2; exit 1\n");
  SshConnectTarget t = target("key");
  t.host = "broken";
  t.key_path = env_["SSH_TEST_ED25519_KEY"];
  std::string text = failure_of(t);
  EXPECT_EQ(text.rfind("通过 ~/.ssh/config 的 ProxyCommand 连接 broken 失败: ", 0), 0u) << text;
  EXPECT_NE(text.find("\nno route to broken"), std::string::npos) << text;
}

TEST_F(SshServerTest, RefusedPortNamesTheAddress) {
  SshConnectTarget t = target("key");
  t.port = 1;
  EXPECT_EQ(failure_of(t).rfind("连接 127.0.0.1:1 失败: ", 0), 0u) << failure_of(t);
}

}  // namespace
}  // namespace halcyra::ssh_client
