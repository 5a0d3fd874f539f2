// The forwarding commands against the test sshd: a local forward and a SOCKS5 forward start,
// carry and free their ports, and the SOCKS5 exchange step by step.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "features/ssh_client/forward.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/ssh_client/support/remote_commands_fixture.hpp"

namespace halcyra::ssh_client {
namespace {

using namespace std::chrono_literals;

TEST_F(SshRemoteCommands, LocalForwardRunsAndFreesItsPort) {
  TinyServer echo([](int c) {
    char buffer[64];
    ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
    if (n > 0) ::send(c, buffer, static_cast<std::size_t>(n), 0);
  });
  const auto [listen, id] = start_local_forward("echo", echo.port());
  EXPECT_TRUE(stored_fingerprint());  // the forward start pins a new host's key
  EXPECT_EQ(app_.invoke("ssh_forward_list").value["forwards"][0]["running"], true);

  int fd = connect_to(listen);
  ASSERT_GE(fd, 0);
  ::send(fd, "ping", 4, 0);
  char buffer[8] = {};
  EXPECT_EQ(::recv(fd, buffer, sizeof buffer, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  ::close(fd);

  EXPECT_TRUE(app_.invoke("ssh_forward_stop", {{"id", id}}).ok);
  EXPECT_EQ(app_.invoke("ssh_forward_list").value["forwards"][0]["running"], false);
  bool freed = false;
  for (int i = 0; i < 100 && !freed; ++i) {
    freed = port_free(listen);
    if (!freed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(freed);
}

TEST_F(SshRemoteCommands, SocksForwardServesCurlAndRefusesPasswordOnlyClients) {
  TinyServer web([](int c) {
    char buffer[1024];
    (void)::recv(c, buffer, sizeof buffer, 0);
    const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    ::send(c, reply, sizeof reply - 1, 0);
  });
  std::uint16_t listen = free_port();
  json::Json rule = {{"hostId", host_id_},        {"name", "socks"},
                     {"kind", "dynamic"},          {"listenHost", "127.0.0.1"},
                     {"listenPort", listen}};
  auto saved = app_.invoke("ssh_forward_save", {{"rule", rule}});
  ASSERT_TRUE(saved.ok) << saved.error;
  std::string id = saved.value.get<std::string>();
  ASSERT_TRUE(app_.invoke("ssh_forward_start", {{"id", id}}).ok);

  auto curl = platform::run_capture(
      {"curl", "-s", "--max-time", "10", "--socks5-hostname",
       "127.0.0.1:" + std::to_string(listen), "http://localhost:" + std::to_string(web.port()) + "/"});
  EXPECT_EQ(curl.stdout_text, "hello");

  // A client offering only username/password is told that no method fits, then closed.
  int fd = connect_to(listen);
  ASSERT_GE(fd, 0);
  const char greeting[] = {5, 1, 2};
  ::send(fd, greeting, 3, 0);
  unsigned char answer[4] = {};
  EXPECT_EQ(::recv(fd, answer, sizeof answer, MSG_WAITALL), 2);
  EXPECT_EQ(answer[0], 5);
  EXPECT_EQ(answer[1], 0xFF);
  ::close(fd);

  // Deleting the host stops its forwards.
  EXPECT_TRUE(app_.invoke("ssh_delete_host", {{"id", host_id_}}).ok);
  EXPECT_EQ(app_.invoke("ssh_forward_list").value["forwards"].size(), 0u);
  bool freed = false;
  for (int i = 0; i < 100 && !freed; ++i) {
    freed = port_free(listen);
    if (!freed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(freed);
}

TEST(Socks5Exchange, StepsOverWhatTheClientSentSoFar) {
  using S = Socks5Step::Status;
  const std::string greeting("\x05\x01\x00", 3);
  const std::string v6_request = std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') +
                                 std::string("\x01\x00\x50", 3);
  struct Case {
    const char* what;
    std::string in;
    bool chosen;
    S status;
    std::string reply, host;
    std::uint16_t port;
    std::size_t consumed;
  } cases[] = {
      {"half a greeting", "\x05", false, S::need_more, "", "", 0, 0},
      {"a greeting", greeting, false, S::need_more, std::string("\x05\x00", 2), "", 0, 0},
      {"the greeting answered", greeting, true, S::need_more, "", "", 0, 0},
      {"SOCKS4", "\x04\x01", false, S::fail, "", "", 0, 0},
      {"password only", "\x05\x01\x02", false, S::fail, "\x05\xFF", "", 0, 0},
      {"greeting and BIND at once", greeting + std::string("\x05\x02\x00\x01", 4), false, S::fail,
       std::string("\x05\x00\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 12), "", 0, 0},
      {"a name, then data", greeting + std::string("\x05\x01\x00\x03\x04host\x01\xBB", 11) + "GET",
       true, S::done, "", "host", 443, 14},
      {"a name cut short", greeting + std::string("\x05\x01\x00\x03\x04ho", 7), true, S::need_more,
       "", "", 0, 0},
      {"a name not UTF-8", greeting + std::string("\x05\x01\x00\x03\x01\xFF\x00\x50", 8), true,
       S::fail, "", "", 0, 0},
      {"IPv6 in its short form", greeting + v6_request, true, S::done, "", "::1", 80, 25},
      {"an unknown address type", greeting + std::string("\x05\x01\x00\x09", 4), true, S::fail,
       std::string("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10), "", 0, 0},
      {"greeting and an unknown address type at once",
       greeting + std::string("\x05\x01\x00\x02", 4), false, S::fail,
       std::string("\x05\x00\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 12), "", 0, 0},
      {"a name holding a NUL",
       greeting + std::string("\x05\x01\x00\x03\x0Blocalhost\0x\x00\x16", 18), true,
       S::fail, "", "", 0, 0},
      {"a name ending in a NUL",
       greeting + std::string("\x05\x01\x00\x03\x05host\0\x00\x16", 12), true, S::fail, "",
       "", 0, 0},
      {"an empty name", greeting + std::string("\x05\x01\x00\x03\x00\x00\x16", 7), true,
       S::done, "", "", 22, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Socks5Step step = socks5_step(c.in, c.chosen);
    EXPECT_EQ(step.status, c.status);
    EXPECT_EQ(step.reply, c.reply);
    if (c.status != S::done) continue;
    EXPECT_EQ(step.target.host, c.host);
    EXPECT_EQ(step.target.port, c.port);
    EXPECT_EQ(step.consumed, c.consumed);
  }
}

}  // namespace
}  // namespace halcyra::ssh_client
