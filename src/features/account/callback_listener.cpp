#include "features/account/callback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "features/account/oauth.hpp"
#include "app/app.hpp"
#include "app/log.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"
#include "platform/loopback_listener.hpp"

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
  int fd = platform::listen_on_loopback(port, 16);
  if (fd < 0) {
    int error = errno;
    app::log::error("dev oauth callback server bind failed: " + util::os_error_text(error));
    std::lock_guard lock(mutex_);
    bind_failure_ = error == EADDRINUSE
                        ? "登录回调端口 " + address + " 已被其他程序占用，浏览器登录无法回到本程序"
                        : "登录回调端口 " + address + " 无法监听: " + util::os_error_text(error);
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    bind_failure_.clear();
  }
  sockaddr_in addr{};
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

std::string OAuthCallbackListener::bind_failure() {
  std::lock_guard lock(mutex_);
  return bind_failure_;
}

void OAuthCallbackListener::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  {
    // Each connection ends by its deadline at the latest.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return serving_ == 0; });
  }
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
  port_ = 0;
}

void OAuthCallbackListener::serve(app::App& app) {
  bool starved = false;  // out of descriptors; logged once until an accept works again
  while (!stopping_) {
    {
      std::unique_lock lock(mutex_);
      if (serving_ >= kMaxConnections) {
        changed_.wait_for(lock, std::chrono::milliseconds(100));
        continue;
      }
    }
    pollfd waiting{socket_, POLLIN, 0};
    int ready = ::poll(&waiting, 1, 100);  // wakes to notice stop()
    if (ready <= 0) continue;
    int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      int error = errno;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        if (!starved) app::log::error("dev oauth callback accept failed: " + util::os_error_text(error));
        starved = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      } else {
        app::log::error("dev oauth callback accept failed: " + util::os_error_text(error));
      }
      continue;
    }
    starved = false;
    {
      std::lock_guard lock(mutex_);
      ++serving_;
    }
    auto served = [this, &app, connection] {
      handle_connection(app, connection);
      ::close(connection);
      std::lock_guard lock(mutex_);
      --serving_;
      changed_.notify_all();
    };
    try {
      std::thread(served).detach();
    } catch (const std::system_error&) {
      served();  // no thread to be had: served here, within its deadline
    }
  }
}

void OAuthCallbackListener::handle_connection(app::App& app, int connection) {
  // One read of what has arrived by the deadline.
  pollfd waiting{connection, POLLIN, 0};
  if (::poll(&waiting, 1, int(read_timeout_.count())) == 0) {
    app::log::error("dev oauth callback read failed: " + util::os_error_text(ETIMEDOUT));
    return;
  }
  char buffer[kRequestBuffer];
  ssize_t n = ::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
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
