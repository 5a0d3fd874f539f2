// The waits of a connect, and of a cancel sent to a server, under a ConnectLimit joined with
// the back end's end: a raise of the token (or of the end) wakes a wait at once, the deadline
// ends it. Shared by the connectors and the cancels of servers.hpp.
#pragma once

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "features/db_client/servers.hpp"
#include "platform/serve/client_sockets.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::db_client {

using Clock = std::chrono::steady_clock;

// A caller's limit joined with the back end's end: either one ends the connect.
class ExitJoinedLimit {
 public:
  explicit ExitJoinedLimit(const ConnectLimit& limit) {
    joined_.deadline = limit.deadline;
    joined_.stop = source_.get_token();
    auto raise = [this] { source_.request_stop(); };
    from_caller_.emplace(limit.stop, raise);
    from_exit_.emplace(platform::client_sockets_end_stop(), raise);
  }
  ExitJoinedLimit(const ExitJoinedLimit&) = delete;
  ExitJoinedLimit& operator=(const ExitJoinedLimit&) = delete;
  const ConnectLimit& get() const { return joined_; }

 private:
  std::stop_source source_;
  ConnectLimit joined_;
  std::optional<std::stop_callback<std::function<void()>>> from_caller_, from_exit_;
};

// The waits of a connect under a ConnectLimit: the token's raise wakes a wait at once (through
// an eventfd), the deadline ends it.
class ConnectWait {
 public:
  explicit ConnectWait(const ConnectLimit& limit) : stop_(limit.stop), deadline_(limit.deadline) {
    if (!stop_.stop_possible()) return;
    wake_ = util::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    on_stop_.emplace(stop_, [fd = wake_.get()] {
      std::uint64_t one = 1;
      if (fd >= 0) (void)!::write(fd, &one, sizeof one);
    });
  }
  bool ended() const { return stop_.stop_requested() || (deadline_ && Clock::now() >= *deadline_); }
  // Waits for the events on the socket, at most timeout_ms (-1: no time-out of its own).
  // Answers what happened on the socket (0 when timeout_ms passed first), or none when the
  // limit ended the wait.
  std::optional<short> wait(int fd, short events, int timeout_ms) {
    const auto own_end = timeout_ms < 0 ? Clock::time_point::max()
                                        : Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (ended()) return std::nullopt;
      auto until = std::min(own_end, deadline_.value_or(Clock::time_point::max()));
      int wait_ms = -1;
      if (until != Clock::time_point::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        wait_ms = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 60'000));
      }
      pollfd fds[2] = {{fd, events, 0}, {wake_.get(), POLLIN, 0}};
      int ready = ::poll(fds, 2, wait_ms);
      if (ended()) return std::nullopt;
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return static_cast<short>(POLLERR);
      if (ready > 0 && fds[0].revents != 0) return fds[0].revents;
      if (Clock::now() >= own_end) return static_cast<short>(0);
    }
  }

 private:
  std::stop_token stop_;
  std::optional<Clock::time_point> deadline_;
  util::UniqueFd wake_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// A host name's addresses (a numeric one answered at once), looked up on a thread of its own so
// that the connect waits for the lookup only while its limit holds: the caller's leaving or the
// back end's end throws kConnectEnded, the deadline (the connect's time-out) LookupFailed of
// EAI_AGAIN, and a lookup that never answers (a resolver gone with a VPN) holds only that
// thread, which ends with the resolver's own time-outs. A failed lookup throws LookupFailed.
struct ResolvedAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = 0, socktype = 0, protocol = 0;
  std::string text() const;  // numeric ("127.0.0.1", "::1")
};
struct LookupFailed : util::Error {
  explicit LookupFailed(int code) : util::Error(::gai_strerror(code)), code(code) {}
  int code;  // getaddrinfo's
};
std::vector<ResolvedAddress> resolve_within(const std::string& host, std::uint16_t port,
                                            const ConnectLimit& limit);

// One wait of libmariadb's non-blocking calls (a connect, a query): what it waits for (`status`)
// waited for under `waits`, answered as what happened for the call's _cont; none when the limit
// ended the wait, the connection's socket then shut (its close waits for nothing).
std::optional<int> mysql_wait(ConnectWait& waits, st_mysql* connection, int status);

}  // namespace halcyra::db_client
