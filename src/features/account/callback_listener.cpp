#include "features/account/callback_listener.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "features/account/oauth.hpp"
#include "app/app.hpp"
#include "app/log.hpp"
#include "app/runtime.hpp"
#include "platform/send_all.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "platform/loopback_listener.hpp"

namespace halcyra::account {
namespace {

constexpr std::size_t kRequestBuffer = 2048;
constexpr std::string_view kCallbackPrefix = "/auth/callback?";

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

OAuthCallbackListener::OAuthCallbackListener(std::chrono::milliseconds read_timeout)
    : read_timeout_(read_timeout) {}

OAuthCallbackListener& OAuthCallbackListener::of(app::App& app) {
  return app.state_or_make<OAuthCallbackListener>();
}

OAuthCallbackListener::~OAuthCallbackListener() {
  stop();
}

bool OAuthCallbackListener::start(app::App& app, std::uint16_t port) {
  if (server_) return true;  // already listening
  const std::string address = "127.0.0.1:" + std::to_string(port);
  util::UniqueFd listener(platform::listen_on_loopback(port, SOMAXCONN));
  if (!listener.valid()) {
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
  workers_ = std::make_unique<app::ThreadPool>("oauth-callback", kMaxConnections);
  platform::ConnectionLimits limits;
  limits.first_message = read_timeout_;
  server_ = std::make_unique<platform::RawServer>(
      // The request is what the connection's first read brings, whole or not.
      [](std::string_view bytes) {
        return bytes.empty() ? platform::FirstMessage::Incomplete
                             : platform::FirstMessage::Complete;
      },
      [this, &app](platform::RawConnection c) { handle_connection(app, std::move(c)); },
      [pool = workers_.get()](std::function<void()> job) { pool->submit(std::move(job)); },
      limits);
  // A connection that ends without a byte gets the page too.
  server_->set_end_judge([](std::string_view) { return platform::FirstMessage::Complete; });
  server_->adopt(std::move(listener));
  port_ = static_cast<std::uint16_t>(server_->port());
  app::log::info("dev oauth callback server listening on http://127.0.0.1:" +
                 std::to_string(port_.load()));
  try {
    server_->start();
  } catch (...) {
    server_.reset();
    workers_.reset();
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
  // Waits for the connections being answered (each only writes the page).
  if (server_) server_->stop();
  server_.reset();
  workers_.reset();
  port_ = 0;
}

void OAuthCallbackListener::handle_connection(app::App& app, platform::RawConnection connection) {
  std::string_view request(connection.bytes);
  request = request.substr(0, kRequestBuffer);
  std::string target = request_target(util::to_valid_utf8(request));
  // A browser that went away is nothing to act on.
  (void)platform::send_all(connection.fd.get(), callback_page());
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
