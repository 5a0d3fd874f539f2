#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>

#include "json/json.hpp"
#include "json/record.hpp"
#include "platform/send_all.hpp"

namespace halcyra::platform {
// What a second start hands to the running instance.
struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};
}  // namespace halcyra::platform

HALCYRA_RECORD(halcyra::platform::HandOver, "HandOver", field("args", &T::args),
               field("cwd", &T::cwd));

namespace halcyra::platform {

namespace {

sockaddr_un abstract_address(const std::string& name, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A leading zero byte puts the name in the abstract namespace: nothing on disk to go stale.
  std::size_t n = std::min(name.size(), sizeof(address.sun_path) - 1);
  std::memcpy(address.sun_path + 1, name.data(), n);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return address;
}

// Reads until the peer shuts its side or the limit is reached.
std::string read_all(int fd, std::size_t limit) {
  std::string out;
  char buffer[4096];
  while (out.size() < limit) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::string SingleInstance::socket_name(const std::string& identifier,
                                        const std::string& data_dir) {
  std::size_t hash = std::hash<std::string>{}(data_dir);
  char hex[20];
  std::snprintf(hex, sizeof hex, "%016zx", hash);
  return identifier + "-sim-" + std::to_string(::getuid()) + "-" + hex;
}

bool SingleInstance::forward_to_running(const std::string& name,
                                        const std::vector<std::string>& args,
                                        const std::string& cwd) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  socklen_t length = 0;
  sockaddr_un address = abstract_address(name, length);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return false;
  }
  bool ok = send_all(fd, json::dump(json::encode(HandOver{args, cwd})));
  ::shutdown(fd, SHUT_WR);
  // The running instance answers "ok" once it has taken the arguments.
  std::string answer = ok ? read_all(fd, 16) : "";
  ::close(fd);
  return answer == "ok";
}

SingleInstance::SingleInstance(const std::string& name, Callback callback)
    : callback_(std::move(callback)) {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  socklen_t length = 0;
  sockaddr_un address = abstract_address(name, length);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    int error = errno;
    ::close(listen_fd_);
    throw std::system_error(error, std::generic_category(), "single instance");
  }
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    int error = errno;
    ::close(listen_fd_);
    throw std::system_error(error, std::generic_category(), "pipe");
  }
  thread_ = std::thread(&SingleInstance::serve, this);
}

SingleInstance::~SingleInstance() {
  if (wake_pipe_[1] >= 0) {
    char c = 0;
    (void)!::write(wake_pipe_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, wake_pipe_[0], wake_pipe_[1]})
    if (fd >= 0) ::close(fd);
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Only processes of the same user may hand over a command line.
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        credentials.uid != ::getuid()) {
      ::close(client);
      continue;
    }
    timeval timeout{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string text = read_all(client, 1 << 20);
    try {
      auto message = json::decode<HandOver>(json::parse(text));
      callback_(std::move(message.args), std::move(message.cwd));
      send_all(client, "ok");
    } catch (...) {
      // A malformed hand-over is dropped; the second start then reports failure.
    }
    ::close(client);
  }
}

}  // namespace halcyra::platform
