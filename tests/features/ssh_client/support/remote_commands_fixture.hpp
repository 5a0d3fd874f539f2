// What the SSH command tests share: the SSH commands bound in a table of their own, the
// fixture that saves the test sshd as a host, and loopback helpers for the forwards' ends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "features/ssh_client/commands.hpp"
#include "features/ssh_client/store.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"
#include "platform/serve/loopback_listener.hpp"
#include "tests/features/ssh_client/support/ssh_server_env.hpp"
#include "tests/support/connection_flood.hpp"
#include "tests/support/core_support.hpp"

namespace halcyra::ssh_client {

struct InvokeResult {
  bool ok = false;
  json::Json value;
  std::string error;
};

// The SSH commands bound in a table of their own, called as the front end calls them.
class TestApp {
 public:
  TestApp() { register_ssh_client_commands(table_); }
  app::App& app() { return fresh_.app(); }
  testing::EventRecorder& events() { return fresh_.events(); }
  // With an outlet, the call learns of its caller's leaving as through the bridge.
  InvokeResult invoke(const std::string& name, const json::Json& args = json::Json::object(),
                      ipc::ReplyOutlet* outlet = nullptr) {
    ipc::Payload payload = ipc::Payload::from_json(args);
    ipc::Args call_args(name, payload);
    ipc::Call call{fresh_.app(), call_args, "main", outlet};
    InvokeResult result;
    try {
      result.value = table_.find(name)->handler(call);
      result.ok = true;
    } catch (const std::exception& e) {
      result.error = e.what();
    }
    return result;
  }

 private:
  testing::FreshApp fresh_;
  ipc::CommandTable table_;
};

// A caller that the test makes leave: its caller_gone is raised by leave().
struct LeavingCaller final : ipc::ReplyOutlet {
  std::stop_source gone;
  bool send(std::string_view) override { return !gone.stop_requested(); }
  std::stop_token caller_gone() override { return gone.get_token(); }
  void leave() { gone.request_stop(); }
};

inline int connect_to(std::uint16_t port) {
  int fd = testing::connect_loopback(port);
  timeval limit{5, 0};
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// A loopback listener on a free port; serve() answers each connection with respond().
class TinyServer {
 public:
  explicit TinyServer(std::function<void(int)> respond) : respond_(std::move(respond)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        respond_(c);
        ::close(c);
      }
    });
  }
  ~TinyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::function<void(int)> respond_;
  int fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// As a new listener would bind it (connections of the old one may linger in TIME_WAIT).
inline bool port_free(std::uint16_t port) {
  int fd = platform::listen_on_loopback(port, 1);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// A port for a forward to listen on, found free and taken by the forward a moment later. It
// is drawn below the kernel's range of ports for outgoing connections (32768 and up), so the
// floods of the tests running beside this one cannot take it as a local port meanwhile.
inline std::uint16_t free_port() {
  static std::mt19937 draw(std::random_device{}());
  std::uniform_int_distribution<int> below_ephemeral(20000, 32000);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto port = static_cast<std::uint16_t>(below_ephemeral(draw));
    if (port_free(port)) return port;
  }
  TinyServer probe([](int) {});
  return probe.port();
}

class SshRemoteCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing::ssh_test_services();
    if (env_["SSH_TEST_PORT"].empty()) GTEST_SKIP() << "no test sshd (scripts/test-services)";
    auto saved = app_.invoke("ssh_save_host", {{"host", testing::ssh_test_saved_host(env_)}});
    ASSERT_TRUE(saved.ok) << saved.error;
    host_id_ = saved.value.get<std::string>();
  }
  std::optional<std::string> stored_fingerprint() {
    return HostBook::of(app_.app()).get_host(host_id_).fingerprint;
  }
  void pin(const std::string& fingerprint) {
    HostBook::of(app_.app()).set_fingerprint(host_id_, fingerprint);
  }
  InvokeResult exec(const std::string& command) {
    return app_.invoke("ssh_exec", {{"hostId", host_id_}, {"command", command}});
  }
  // Saves and starts a local forward from a free port to 127.0.0.1:target.
  struct StartedForward {
    std::uint16_t listen = 0;
    std::string id;
  };
  StartedForward start_local_forward(const std::string& name, std::uint16_t target);
  std::string remote_dir() {
    std::mt19937_64 random(std::random_device{}());
    return "/tmp/halcyra-sftp-" + std::to_string(random());
  }

  std::map<std::string, std::string> env_;
  TestApp app_;
  std::string host_id_;
};

inline SshRemoteCommands::StartedForward SshRemoteCommands::start_local_forward(
    const std::string& name, std::uint16_t target) {
  StartedForward started{free_port(), ""};
  json::Json rule = {{"hostId", host_id_},
                     {"name", name},
                     {"kind", "local"},
                     {"listenHost", "127.0.0.1"},
                     {"listenPort", started.listen},
                     {"targetHost", "127.0.0.1"},
                     {"targetPort", target}};
  started.id = app_.invoke("ssh_forward_save", {{"rule", rule}}).value.get<std::string>();
  auto run = app_.invoke("ssh_forward_start", {{"id", started.id}});
  EXPECT_TRUE(run.ok) << run.error;
  return started;
}

}  // namespace halcyra::ssh_client
