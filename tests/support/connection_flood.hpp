// Peers that misbehave towards a server on loopback or a local socket (connections that send
// nothing, requests cut short, a descriptor shortage), and the process figures a test checks
// while they do. Shared by the table of every server of the back end
// (tests/program/server_flood_tests.cpp).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace halcyra::testing {

// A blocking connection to 127.0.0.1:port, from the loopback address `from` when given
// ("127.0.0.2": another peer), or -1. With a `receive_buffer` (bytes) the connection's receive
// buffer is fixed at about that size, as a peer that does not read keeps it small; else it grows
// on loopback to take many MB a peer has not read.
inline int connect_loopback(int port, const char* from = nullptr, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Where a server listens: a port of 127.0.0.1, or a name in the abstract Unix namespace
// (`local`). A request to a server that reads up to the end of its peer's sending
// (`ends_sending`) is followed by that end.
struct Endpoint {
  int port = 0;
  std::string local;
  bool ends_sending = false;
  Endpoint(int tcp_port = 0) : port(tcp_port) {}  // a port is an endpoint
  static Endpoint abstract_unix(std::string name, bool ends_sending) {
    Endpoint at;
    at.local = std::move(name);
    at.ends_sending = ends_sending;
    return at;
  }
  bool valid() const { return !local.empty() || port > 0; }
};

// The address of a name in the abstract Unix namespace, and its length.
inline sockaddr_un abstract_unix_address(const std::string& name, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::size_t n = std::min(name.size(), sizeof(address.sun_path) - 1);
  std::memcpy(address.sun_path + 1, name.data(), n);  // sun_path[0] = 0: abstract
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return address;
}

// A blocking connection to the endpoint, or -1. A local connection waits at most two seconds
// for room in a full listen queue.
inline int connect_to(const Endpoint& at) {
  if (at.local.empty()) return connect_loopback(at.port);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  socklen_t length = 0;
  sockaddr_un address = abstract_unix_address(at.local, length);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return fd;
}

// A port of 127.0.0.1 that was free a moment ago.
inline int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Connections held open for the life of the value, each having sent `first` (maybe nothing).
struct Flood {
  std::vector<int> fds;
  Flood() = default;
  Flood(const Endpoint& at, int count, std::string_view first = {}) { add(at, count, first); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  ~Flood() { close_all(); }
  void add(const Endpoint& at, int count, std::string_view first = {}) {
    for (int i = 0; i < count; ++i) {
      int fd = connect_to(at);
      if (fd < 0) continue;
      if (!first.empty()) (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
  }
  void close_all() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
};

// How a read_until ended.
enum class ReadEnd { done, time_up, peer_ended, failed };

// Reads from `fd` onto `got` until `done(got)`, the peer ends the stream or fails, or `end`
// passes.
inline ReadEnd read_until(int fd, std::string& got, std::chrono::steady_clock::time_point end,
                          const std::function<bool(const std::string&)>& done) {
  char buffer[65536];
  while (!done(got)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ReadEnd::time_up;
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return ReadEnd::time_up;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return ReadEnd::peer_ended;
    if (n < 0) return ReadEnd::failed;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return ReadEnd::done;
}

// Sends the request and reads until the peer closes, the answer holds `until` or the time
// is up; what was read.
inline std::string exchange(const Endpoint& at, std::string_view request, std::string_view until,
                            std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  int fd = connect_to(at);
  if (fd < 0) return {};
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  if (at.ends_sending) ::shutdown(fd, SHUT_WR);
  std::string got;
  read_until(fd, got, end,
             [until](const std::string& text) { return text.find(until) != std::string::npos; });
  ::close(fd);
  return got;
}

// Waits up to `limit` for the peer to end the stream: true once a read finds its end (0),
// false when the connection is still open then or failed instead (a reset).
inline bool ended_by_peer(int fd, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(0, left.count()))) <= 0)
      return false;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return false;  // what the server sent before its end is passed over
  }
}

// A number from /proc/PID/status ("Threads", "VmRSS" in kB).
inline long proc_status(const std::string& key, pid_t pid = 0) {
  std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

inline long thread_count(pid_t pid = 0) { return proc_status("Threads", pid); }

// The descriptors the process has open.
inline std::size_t open_descriptor_count(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd",
                                                     error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++count;
  return count;
}
inline long resident_kb(pid_t pid = 0) { return proc_status("VmRSS", pid); }

// The CPU time (user and system) the process has used, in seconds.
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU time the process uses over the next `span`, in seconds.
inline double cpu_seconds_over(pid_t pid, std::chrono::milliseconds span) {
  double before = cpu_seconds(pid);
  ::usleep(static_cast<useconds_t>(span.count() * 1000));
  return cpu_seconds(pid) - before;
}

// A server run in a child process under a descriptor limit, so the test runner keeps its own.
// The child runs `start` (which starts a server, gives its endpoint and may set a note for the
// parent, such as a request with the server's token), then lowers its limit
// (soft and hard, so the server cannot raise it again) and waits to be killed when the value
// goes.
class ChildServer {
 public:
  ChildServer(rlim_t descriptors, const std::function<Endpoint(std::string& note)>& start) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe_fds[0]);
      ::setenv("TMPDIR", scratch_.path().c_str(), 1);
      Endpoint at(-1);
      std::string note;
      try {
        at = start(note);
      } catch (...) {
      }
      rlimit limit{descriptors, descriptors};
      ::setrlimit(RLIMIT_NOFILE, &limit);
      char ends = at.ends_sending ? 1 : 0;
      (void)!::write(pipe_fds[1], &at.port, sizeof at.port);
      (void)!::write(pipe_fds[1], &ends, 1);
      write_text(pipe_fds[1], at.local);
      write_text(pipe_fds[1], note);
      ::close(pipe_fds[1]);
      while (true) ::pause();
    }
    ::close(pipe_fds[1]);
    pollfd wait{pipe_fds[0], POLLIN, 0};
    char ends = 0;
    if (::poll(&wait, 1, 20000) == 1 &&
        ::read(pipe_fds[0], &at_.port, sizeof at_.port) == sizeof at_.port &&
        ::read(pipe_fds[0], &ends, 1) == 1) {
      at_.ends_sending = ends != 0;
      at_.local = read_text(pipe_fds[0]);
      note_ = read_text(pipe_fds[0]);
    }
    ::close(pipe_fds[0]);
  }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;
  ~ChildServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  int port() const { return at_.port; }
  const Endpoint& endpoint() const { return at_; }
  const std::string& note() const { return note_; }

 private:
  // The child's temporary folders (the data folders of the applications it runs) are made in
  // this one, removed after the child is killed: a killed child removes none of its own.
  TempDir scratch_;

  static void write_text(int fd, const std::string& text) {
    std::uint32_t size = static_cast<std::uint32_t>(text.size());
    (void)!::write(fd, &size, sizeof size);
    (void)!::write(fd, text.data(), text.size());
  }
  static std::string read_text(int fd) {
    std::uint32_t size = 0;
    if (::read(fd, &size, sizeof size) != sizeof size) return {};
    std::string text(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      ssize_t n = ::read(fd, text.data() + got, size - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
  }

  pid_t pid_ = -1;
  Endpoint at_{-1};
  std::string note_;
};

}  // namespace halcyra::testing
