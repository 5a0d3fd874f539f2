// Peers that misbehave towards a server on loopback (connections that send nothing, requests
// cut short, a descriptor shortage), and the process figures a test checks while they do.
// Shared by the table of every server of the back end (tests/platform/server_flood_tests.cpp).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::testing {

// A blocking connection to 127.0.0.1:port, or -1.
inline int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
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

// Connections held open for the life of the value, each having sent `first` (maybe nothing).
struct Flood {
  std::vector<int> fds;
  Flood() = default;
  Flood(int port, int count, std::string_view first = {}) { add(port, count, first); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  ~Flood() { close_all(); }
  void add(int port, int count, std::string_view first = {}) {
    for (int i = 0; i < count; ++i) {
      int fd = connect_loopback(port);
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

// Sends the request and reads until the peer closes, the answer holds `until` or the time
// is up; what was read.
inline std::string exchange(int port, std::string_view request, std::string_view until,
                            std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buffer[4096];
  while (got.find(until) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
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

// A server run in a child process under a descriptor limit, so the test runner keeps its own.
// The child runs `start` (which starts a server, gives its port and may set a note for the
// parent, such as a request with the server's token), then lowers its limit
// (soft and hard, so the server cannot raise it again) and waits to be killed when the value
// goes.
class ChildServer {
 public:
  ChildServer(rlim_t descriptors, const std::function<int(std::string& note)>& start) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe_fds[0]);
      int port = -1;
      std::string note;
      try {
        port = start(note);
      } catch (...) {
      }
      rlimit limit{descriptors, descriptors};
      ::setrlimit(RLIMIT_NOFILE, &limit);
      std::uint32_t size = static_cast<std::uint32_t>(note.size());
      (void)!::write(pipe_fds[1], &port, sizeof port);
      (void)!::write(pipe_fds[1], &size, sizeof size);
      (void)!::write(pipe_fds[1], note.data(), note.size());
      ::close(pipe_fds[1]);
      while (true) ::pause();
    }
    ::close(pipe_fds[1]);
    pollfd wait{pipe_fds[0], POLLIN, 0};
    if (::poll(&wait, 1, 20000) == 1 && ::read(pipe_fds[0], &port_, sizeof port_) == sizeof port_) {
      std::uint32_t size = 0;
      if (::read(pipe_fds[0], &size, sizeof size) == sizeof size) {
        note_.resize(size);
        std::size_t got = 0;
        while (got < size) {
          ssize_t n = ::read(pipe_fds[0], note_.data() + got, size - got);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        note_.resize(got);
      }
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
  int port() const { return port_; }
  const std::string& note() const { return note_; }

 private:
  pid_t pid_ = -1;
  int port_ = -1;
  std::string note_;
};

}  // namespace halcyra::testing
