// Another local user, as the tests (run as root) play one: folders and links in a shared folder
// that belong to uid 65534, a TCP listener on loopback run by a process of that uid, which
// records the first line of every request it is sent and answers as a DevTools endpoint would,
// and a listener of that uid on a name of the abstract namespace.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace halcyra::testing {

inline constexpr uid_t kOtherUid = 65534;

// A folder of the other user that anyone may write into (0777), as one made first would be.
inline void plant_foreign_folder(const std::filesystem::path& path) {
  std::filesystem::create_directory(path);
  ::chmod(path.c_str(), 0777);
  if (::chown(path.c_str(), kOtherUid, kOtherUid) != 0) throw std::runtime_error("chown failed");
}

// A link of the other user's at `at`, to `target` (a folder of this user's, say).
inline void plant_foreign_link(const std::filesystem::path& at, const std::filesystem::path& target) {
  std::filesystem::create_directory_symlink(target, at);
  if (::lchown(at.c_str(), kOtherUid, kOtherUid) != 0) throw std::runtime_error("lchown failed");
}

// Listens on 127.0.0.1:port as the other user (a forked child that drops to its uid before
// making the socket, so the socket is that user's), until the object goes. Answers
// "GET /json/version" with a browser's version and everything else with a page tab whose
// socket address points back at itself; requests() tells the first line of each request.
class ForeignListener {
 public:
  explicit ForeignListener(std::uint16_t port) : port_(port) {
    int ready[2], lines[2];
    if (::pipe(ready) != 0 || ::pipe(lines) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(lines[0]);
      if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(3);
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      char ok = (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd, 16) == 0)
                    ? '1'
                    : '0';
      (void)!::write(ready[1], &ok, 1);
      ::close(ready[1]);
      if (ok != '1') ::_exit(4);
      serve(fd, lines[1]);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(lines[1]);
    lines_ = lines[0];
    char ok = '0';
    (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    listening_ = ok == '1';
  }
  ~ForeignListener() { stop(); }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  bool listening() const { return listening_; }
  std::uint16_t port() const { return port_; }

  // The first lines of the requests it was sent, in order, once it has been stopped.
  std::vector<std::string> requests() {
    stop();
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < received_.size()) {
      std::size_t end = received_.find('\n', at);
      if (end == std::string::npos) end = received_.size();
      out.push_back(received_.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

 private:
  static void serve(int fd, int out) {
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      char buffer[4096];
      pollfd p{c, POLLIN, 0};
      while (head.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 2000) > 0) {
        ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      std::string first = head.substr(0, head.find("\r\n"));
      if (first.empty()) {  // a connection that sent nothing
        ::close(c);
        continue;
      }
      std::string line = first + "\n";
      (void)!::write(out, line.data(), line.size());
      std::string body;
      const std::string self = "127.0.0.1:" + std::to_string(ntohs(local_port(fd)));
      if (first.rfind("GET /json/version ", 0) == 0)
        body = R"({"Browser":"Chrome/120.0","webSocketDebuggerUrl":"ws://)" + self +
               R"(/devtools/browser/x"})";
      else if (first.rfind("GET /json ", 0) == 0 || first.rfind("GET /json/list ", 0) == 0)
        body = R"([{"type":"page","id":"T","url":"https://www.xiaohongshu.com/","webSocketDebuggerUrl":"ws://)" +
               self + R"(/devtools/page/T"}])";
      else
        body = R"({"type":"page","id":"T","url":"about:blank","webSocketDebuggerUrl":"ws://)" + self +
               R"(/devtools/page/T"})";
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  static std::uint16_t local_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address.sin_port;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(lines_, buffer, sizeof buffer)) > 0)
      received_.append(buffer, static_cast<std::size_t>(n));
    ::close(lines_);
    if (!received_.empty() && received_.back() == '\n') received_.pop_back();
  }

  std::uint16_t port_;
  pid_t pid_ = -1;
  int lines_ = -1;
  bool listening_ = false;
  std::string received_;
};

// Listens on a name in the abstract namespace of local sockets as the other user (a forked
// child of its uid), until the object goes; received() tells every byte it was sent.
class ForeignAbstractListener {
 public:
  explicit ForeignAbstractListener(const std::string& name) {
    int ready[2], heard[2];
    if (::pipe(ready) != 0 || ::pipe(heard) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(heard[0]);
      if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(3);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::size_t n = std::min(name.size(), sizeof(address.sun_path) - 1);
      std::memcpy(address.sun_path + 1, name.data(), n);
      const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
      char ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, 16) == 0
                    ? '1'
                    : '0';
      (void)!::write(ready[1], &ok, 1);
      ::close(ready[1]);
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        char buffer[4096];
        pollfd p{c, POLLIN, 0};
        ssize_t got = 1;
        while (got > 0 && ::poll(&p, 1, 2000) == 1 && (got = ::recv(c, buffer, sizeof buffer, 0)) > 0)
          (void)!::write(heard[1], buffer, static_cast<std::size_t>(got));
        ::close(c);
      }
    }
    ::close(ready[1]);
    ::close(heard[1]);
    heard_ = heard[0];
    char ok = '0';
    (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    listening_ = ok == '1';
  }
  ~ForeignAbstractListener() { stop(); }
  ForeignAbstractListener(const ForeignAbstractListener&) = delete;
  ForeignAbstractListener& operator=(const ForeignAbstractListener&) = delete;

  bool listening() const { return listening_; }
  std::string received() {
    stop();
    return received_;
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(heard_, buffer, sizeof buffer)) > 0)
      received_.append(buffer, static_cast<std::size_t>(n));
    ::close(heard_);
  }

  pid_t pid_ = -1;
  int heard_ = -1;
  bool listening_ = false;
  std::string received_;
};

}  // namespace halcyra::testing
