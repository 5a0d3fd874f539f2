#include "platform/single_instance.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <system_error>

#include "json/json.hpp"
#include "json/record.hpp"
#include "platform/connection_server.hpp"
#include "platform/listening_socket.hpp"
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

// How long a later start may take over its whole hand-over, and how much it may send.
constexpr std::chrono::seconds kHandOverTime{5};
constexpr std::size_t kMaxHandOver = std::size_t{1} << 20;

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
  socklen_t length = 0;
  sockaddr_un address = abstract_address(name, length);
  Listening listening =
      listen_local(reinterpret_cast<sockaddr*>(&address), length, {.backlog = 16});
  if (!listening.ok()) {
    const bool no_socket =
        listening.failed_call && std::strcmp(listening.failed_call, "socket") == 0;
    throw std::system_error(listening.error, std::generic_category(),
                            no_socket ? "socket" : "single instance");
  }
  ConnectionLimits limits;
  // The whole hand-over: a later start sends a few hundred bytes at once and ends its sending.
  limits.first_message = kHandOverTime;
  limits.max_first_message_bytes = kMaxHandOver;
  // Every local peer has the same (empty) address; a few at once is all a user's starts need,
  // and the descriptors of the process stay for its other servers.
  limits.max_waiting = 64;
  limits.max_waiting_per_peer = 64;
  server_ = std::make_unique<RawServer>(
      // The hand-over is complete once its sender ends its sending (the end judge).
      [](std::string_view) { return FirstMessage::Incomplete; },
      [this](RawConnection c) { take(std::move(c)); },
      // On the loop's thread: a hand-over is a parse and the callback, which hands the work on
      // (the program posts it to its event loop).
      run_in_place,
      limits);
  server_->set_end_judge([](std::string_view) { return FirstMessage::Complete; });
  server_->adopt(std::move(listening.fd));
  server_->start();
}

SingleInstance::~SingleInstance() {
  if (server_) server_->stop();
}

void SingleInstance::take(RawConnection c) {
  // Only processes of the same user may hand over a command line.
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(c.fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      credentials.uid != ::getuid())
    return;
  try {
    auto message = json::decode<HandOver>(json::parse(c.bytes));
    callback_(std::move(message.args), std::move(message.cwd));
    send_all(c.fd.get(), "ok");
  } catch (...) {
    // A malformed hand-over is dropped; the second start then reports failure.
  }
}

}  // namespace halcyra::platform
