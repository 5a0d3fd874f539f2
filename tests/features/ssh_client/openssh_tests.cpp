// The OpenSSH configuration subset, ProxyCommand expansion and the process's environment.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "features/ssh_client/openssh.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"

namespace halcyra::ssh_client {
namespace {

TEST(OpenSshConfig, HostPatternsWithNegationCommasAndCase) {
  const std::string text = "Host web-*,!web-test db?\n  Port 2200\n";
  struct Case {
    const char* host;
    bool applies;
  };
  for (const Case& c : std::vector<Case>{
           {"web-1", true}, {"db1", true}, {"web-test", false}, {"WEB-2", true}, {"db12", false}}) {
    EXPECT_EQ(parse_ssh_config(text, c.host).port.has_value(), c.applies) << c.host;
  }
  EXPECT_TRUE(ssh_config_host_match("*", ""));
  EXPECT_TRUE(ssh_config_host_match("", ""));
  EXPECT_FALSE(ssh_config_host_match("", "a"));
  EXPECT_TRUE(ssh_config_host_match("a*b*", "aXXbYY"));
}

TEST(OpenSshConfig, FirstValueWinsAndOnlyTheSubsetApplies) {
  const std::string text =
      "\xEF\xBB\xBFHostName bom-line\r\n"
      "ProxyCommand before-any-host\n"
      "Host target\n"
      "  Port=+22x\n"
      "  HostName\n"
      "  Match all\n"
      "  Include other\n"
      "  ProxyCommand nc '%h#1' \"#\" %p   # trailing comment\r\n"
      "Host *\n"
      "  Port == 2222\n"
      "  HOSTNAME 10.0.0.5\n"
      "  Port 22\n"
      "  ProxyCommand second\n";
  OpenSshHostConfig c = parse_ssh_config(text, "target");
  EXPECT_EQ(c.host_name, "10.0.0.5");
  EXPECT_EQ(c.port, 2222);
  EXPECT_EQ(c.proxy_command, "nc '%h#1' \"#\" %p");

  for (const char* bad : {"65536", "-1", "+", "22 "}) {
    OpenSshHostConfig p = parse_ssh_config(std::string("Host x\nPort ") + bad + "\n", "x");
    EXPECT_EQ(p.port.has_value(), std::string(bad) == "22 ") << bad;
  }
  EXPECT_EQ(parse_ssh_config("Host x\nPort +22\n", "x").port, 22);
}

TEST(OpenSshConfig, ProxyCommandNoneMeansDirect) {
  EXPECT_FALSE(proxy_command_applies(std::nullopt));
  EXPECT_FALSE(proxy_command_applies("NONE"));
  EXPECT_TRUE(proxy_command_applies("nonex"));
}

TEST(OpenSshConfig, MissingHomeLooksUnderTheCurrentFolder) {
  const char* saved = std::getenv("HOME");
  std::string home = saved ? saved : "";
  ::unsetenv("HOME");
  EXPECT_EQ(ssh_config_path(), std::filesystem::path(".") / ".ssh" / "config");
  if (saved) ::setenv("HOME", home.c_str(), 1);
}

// Tokens are replaced as OpenSSH replaces them, the value as it is, so the configuration's own
// quotes hold it; a value the shell would read as more than one plain word is refused.
TEST(ProxyCommand, TokensExpandToTheBareValuesInsideTheConfigurationsQuotes) {
  struct Case {
    const char* command;
    const char* host;
    const char* user;
    const char* expanded;
  };
  const Case cases[] = {
      {"nc %h %p", "10.0.0.5", "me", "nc 10.0.0.5 2222"},
      {"nc -x proxy \"%h\" %p", "db.internal", "me", "nc -x proxy \"db.internal\" 2222"},
      {"ssh -W '%h:%p' %r@jump", "fe80::1%eth0", "ops.user", "ssh -W 'fe80::1%eth0:2222' ops.user@jump"},
      {"x %r %%h %q 100%", "h", "it", "x it %h %q 100%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(ssh_proxy_command_expand(c.command, c.host, 2222, c.user), c.expanded);
  }
  // The expanded line run by the shell gives the proxy program the bare host.
  testing::TempDir dir;
  const std::string out = (dir.path() / "arg").string();
  std::string line = ssh_proxy_command_expand("printf %s \"%h\" > " + out, "host.example", 22, "u");
  ASSERT_EQ(std::system(("/bin/sh -c '" + line + "'").c_str()), 0);
  std::ifstream written(out);
  std::string argument((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(argument, "host.example");
}

TEST(ProxyCommand, AHostOrUserThatTheShellWouldReadFurtherIsRefused) {
  const char* values[] = {"a; touch /tmp/owned", "a b", "$(id)", "`id`", "a|b", "a&b", "a>b",
                          "it's", "a\"b", "a\\b", "-oProxyCommand=x", "*", "a\nb", "~root", "#x"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    EXPECT_THROW(ssh_proxy_command_expand("nc \"%h\" 22", value, 22, "u"), util::Error);
    EXPECT_THROW(ssh_proxy_command_expand("nc %h 22 -u %r", "h", 22, value), util::Error);
    // Not named by the command: not put in, not refused.
    EXPECT_EQ(ssh_proxy_command_expand("nc jump %p", value, 22, value), "nc jump 22");
  }
}

TEST(ProxyCommand, ShellFallsBackToShAndPathGainsTheUsualFolders) {
  const char* saved = std::getenv("SHELL");
  std::string shell = saved ? saved : "";
  ::unsetenv("SHELL");
  EXPECT_EQ(proxy_shell(), "/bin/sh");
  ::setenv("SHELL", "/bin/bash", 1);
  EXPECT_EQ(proxy_shell(), "/bin/bash");
  if (saved)
    ::setenv("SHELL", shell.c_str(), 1);
  else
    ::unsetenv("SHELL");

  EXPECT_EQ(proxy_search_path("/usr/bin"), "/usr/local/bin:/opt/homebrew/bin:/usr/bin");
  EXPECT_EQ(proxy_search_path("/opt/homebrew/bin:/usr/local/bin"),
            "/opt/homebrew/bin:/usr/local/bin");
  EXPECT_EQ(proxy_search_path(std::nullopt), "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin");
}

TEST(ProxyCommand, StderrTailKeepsTheLast2000BytesAsValidText) {
  ProxyStderrTail tail;
  for (int i = 0; i < 500; ++i) tail.append("line " + std::to_string(i) + "\n");
  std::string text = tail.text();
  EXPECT_LE(text.size(), 2000u);
  EXPECT_EQ(text.substr(text.size() - 8), "line 499");
  ProxyStderrTail wide;
  for (int i = 0; i < 700; ++i) wide.append("\u4e2d");  // three bytes each
  EXPECT_EQ(wide.text().size() % 3, 0u);
}

// A command that started a program which left its cgroup, cleared its environment and took a
// session of its own, holding the command's output: the stream's end does not wait for it.
TEST(ProxyCommand, TheEndDoesNotWaitForAnEscapedHolderOfTheOutput) {
  testing::TempDir dir;
  const std::string pidfile = (dir.path() / "pid").string();
  const std::string command =
      "setsid sh -c 'echo $$ > \"" + testing::own_cgroup_procs() + "\" 2>/dev/null; echo $$ > \"" +
      pidfile + ".tmp\"; mv \"" + pidfile + ".tmp\" \"" + pidfile +
      "\"; exec env -i sleep 60' & echo ready; exec sleep 30";
  auto stream = ProxyCommandStream::start(command);
  char ready[6] = {};
  ASSERT_EQ(::read(stream->fd(), ready, sizeof ready), 6);
  pid_t holder = 0;
  for (int i = 0; i < 500 && !holder; ++i) {
    std::ifstream in(pidfile);
    if (!(in >> holder)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(holder, 0);
  const auto ending = std::chrono::steady_clock::now();
  stream.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(5));
  ::kill(holder, SIGKILL);
}

// A command that ended at once, leaving a program that holds its input unread: what the SSH
// client sends past the pipe's room is let go, so neither the client nor the stream's end waits.
TEST(ProxyCommand, WhatIsSentPastTheEndOfACommandWhoseInputIsHeldIsLetGo) {
  testing::TempDir dir;
  testing::InputHolder holder(dir.path() / "holder.pid");
  auto stream = ProxyCommandStream::start(holder.script());
  const int client = stream->fd();
  auto sent = std::async(std::launch::async, [client] {
    const std::string bytes(2u << 20, 'x');
    for (std::size_t done = 0; done < bytes.size();) {
      ssize_t n = ::send(client, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  });
  const bool ended = sent.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the relay still waits";
  EXPECT_EQ(::kill(holder.pid(), 0), 0) << "no holder";
  if (!ended) ::kill(holder.pid(), SIGKILL);
  EXPECT_TRUE(sent.get());
  stream.reset();
}

}  // namespace
}  // namespace halcyra::ssh_client
