// The controlling end's side of the client tests: an instance with its command table, a free
// loopback listener, and the address of a host of the fixture.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "features/remote_desktop/service/client.hpp"
#include "features/remote_desktop/service/client_files.hpp"
#include "tests/features/remote_desktop/service/host_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::remote_desktop {

// A socket listening on a free loopback port (-1 when none could be made).
inline int listen_on_loopback(int backlog, std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// The controlling instance, with its command table.
struct Client {
  testing::TestApp t{false};
  Client() {
    auto& files = FileWaiters::of(t.app());
    files.timings.list = 3s;
    files.timings.op = 3s;
    files.timings.download = 10s;
    files.timings.upload = 10s;
  }
  testing::InvokeResult connect(const std::string& address, const std::string& password,
                                bool view_only = false) {
    return t.invoke("remote_desktop_connect",
                    {{"address", address}, {"password", password}, {"viewOnly", view_only}});
  }
  std::optional<SessionInfo> session() { return RemoteDesktopService::of(t.app()).session_snapshot(); }
};

// The real client's opening (TLS, then the hello) may take a while on a loaded machine; the
// host's own tests keep the short deadline for silent peers.
inline constexpr std::chrono::milliseconds kOpening{5000};

inline std::string host_address(HostFixture& host) {
  return "127.0.0.1:" + std::to_string(host.service.listening_port());
}

}  // namespace halcyra::remote_desktop
