#include "features/account/callback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "features/account/oauth.hpp"
#include "app/app.hpp"
#include "app/log.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"

namespace halcyra::account {
namespace {

constexpr std::size_t kRequestBuffer = 2048;
constexpr std::string_view kCallbackPrefix = "/auth/callback?";

void write_all(int connection, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(connection, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the browser went away: nothing to do
    data.remove_prefix(std::size_t(n));
  }
}

}  // namespace

std::string_view callback_page() {
  static const std::string page =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Connection: close\r\n"
      "\r\n"
      "<html><body><h3>Ferrowind 登录处理中</h3><p>可以返回客户端查看登录状态。</p></body></html>";
  return page;
}

std::string request_target(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto words = util::split_ascii_whitespace(line);
  return words.size() >= 2 ? words[1] : "/";
}

OAuthCallbackListener& OAuthCallbackListener::of(app::App& app) {
  return app.state_or_make<OAuthCallbackListener>();
}

OAuthCallbackListener::~OAuthCallbackListener() {
  stop();
}

bool OAuthCallbackListener::start(app::App& app, std::uint16_t port) {
  if (thread_.joinable()) return true;  // already listening
  const std::string address = "127.0.0.1:" + std::to_string(port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int yes = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0) {
    int error = errno;
    if (fd >= 0) ::close(fd);
    app::log::error("dev oauth callback server bind failed: " + util::os_error_text(error));
    return false;
  }
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  socket_ = fd;
  port_ = ntohs(addr.sin_port);
  stopping_ = false;
  app::log::info("dev oauth callback server listening on http://127.0.0.1:" +
                 std::to_string(port_.load()));
  try {
    thread_ = std::thread([this, &app] { serve(app); });
  } catch (...) {
    ::close(socket_);
    socket_ = -1;
    port_ = 0;
    throw;
  }
  return true;
}

void OAuthCallbackListener::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
  port_ = 0;
}

void OAuthCallbackListener::serve(app::App& app) {
  while (!stopping_) {
    pollfd waiting{socket_, POLLIN, 0};
    int ready = ::poll(&waiting, 1, 100);  // wakes to notice stop()
    if (ready <= 0) continue;
    int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      app::log::error("dev oauth callback accept failed: " + util::os_error_text(errno));
      continue;
    }
    handle_connection(app, connection);
    ::close(connection);
  }
}

void OAuthCallbackListener::handle_connection(app::App& app, int connection) {
  timeval limit{};
  limit.tv_sec = read_timeout_.count() / 1000;
  limit.tv_usec = (read_timeout_.count() % 1000) * 1000;
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  char buffer[kRequestBuffer];
  ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
  if (n < 0) {
    app::log::error("dev oauth callback read failed: " + util::os_error_text(errno));
    return;
  }
  std::string target =
      request_target(util::to_valid_utf8(std::string_view(buffer, std::size_t(n))));
  write_all(connection, callback_page());
  if (!target.starts_with(kCallbackPrefix)) return;

  std::string url = "http://127.0.0.1:" + std::to_string(port_.load()) + target;
  app.spawn([&app, url = std::move(url)] {
    try {
      oauth_handle_callback(app, url);
    } catch (const std::exception& e) {
      app::log::error(std::string("dev oauth callback handle failed: ") + e.what());
    }
  });
}

}  // namespace halcyra::account
