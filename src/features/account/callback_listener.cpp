#include "features/account/callback_listener.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "app/app.hpp"
#include "app/log.hpp"
#include "app/out_of_memory.hpp"
#include "app/runtime.hpp"
#include "features/account/oauth.hpp"
#include "platform/serve/http_server.hpp"
#include "platform/serve/loopback_listener.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::account {
namespace {

constexpr std::string_view kCallbackPrefix = "/auth/callback?";
constexpr std::string_view kPageBody =
    "<html><body><h3>Ferrowind 登录处理中</h3><p>可以返回客户端查看登录状态。</p></body></html>";

platform::HttpResponse page_response() {
  platform::HttpResponse response;
  response.content_type = "text/html; charset=utf-8";
  response.body = kPageBody;
  response.close = true;
  return response;
}

}  // namespace

std::string_view callback_page() {
  static const std::string page =
      platform::http_response_head(page_response(), false) + std::string(kPageBody);
  return page;
}

// Every request gets the page, its body unread; a callback's target starts the exchange.
struct OAuthCallbackListener::Handler final : platform::HttpHandler {
  app::App& app;
  const std::atomic<std::uint16_t>& port;
  Handler(app::App& a, const std::atomic<std::uint16_t>& p) : app(a), port(p) {}

  platform::HeadDecision on_head(const platform::HttpRequest&) override {
    return platform::HeadDecision::answer();
  }
  platform::HttpResponse body_too_large(std::size_t) override { return page_response(); }

  platform::HttpResponse answer(platform::HttpRequest& request) override {
    std::string target = util::to_valid_utf8(request.target);
    if (target.starts_with(kCallbackPrefix)) {
      std::string url = "http://127.0.0.1:" + std::to_string(port.load()) + target;
      app.spawn([&app = app, url = std::move(url)] {
        try {
          oauth_handle_callback(app, url);
        } catch (const std::exception& e) {
          app::log::error(std::string("dev oauth callback handle failed: ") + app::failure_text(e));
        }
      });
    }
    return page_response();
  }
};

OAuthCallbackListener::OAuthCallbackListener(std::chrono::milliseconds read_timeout)
    : read_timeout_(read_timeout) {}

OAuthCallbackListener& OAuthCallbackListener::of(app::App& app) {
  return app.state_or_make<OAuthCallbackListener>();
}

OAuthCallbackListener::~OAuthCallbackListener() {
  stop();
}

std::string OAuthCallbackListener::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

bool OAuthCallbackListener::start(app::App& app, std::uint16_t port) {
  std::lock_guard lock(mutex_);
  if (server_) return true;  // already listening
  util::UniqueFd listener(platform::listen_on_loopback(port, SOMAXCONN));
  if (!listener.valid()) {
    // The application goes on without this way back; a login address is refused until the
    // port can be held (the one another program holds would receive the login's code).
    const std::string cause = util::os_error_text(errno);
    app::log::error("dev oauth callback server bind failed: " + cause);
    failure_ = "登录回调端口 " + std::to_string(port) + " 无法监听：" + cause +
               "，请关闭占用该端口的程序后重试";
    return false;
  }
  failure_.clear();
  workers_ = std::make_unique<app::ThreadPool>("oauth-callback", kMaxConnections);
  handler_ = std::make_unique<Handler>(app, port_);
  platform::HttpServerOptions options;
  options.limits.first_message = read_timeout_;  // the whole head
  auto run = [pool = workers_.get()](std::function<void()> job) { return pool->submit(std::move(job)); };
  server_ = std::make_unique<platform::HttpServer>(*handler_, std::move(run), options);
  server_->adopt(std::move(listener));
  port_ = static_cast<std::uint16_t>(server_->port());
  app::log::info("dev oauth callback server listening on http://127.0.0.1:" +
                 std::to_string(port_.load()));
  try {
    server_->start();
  } catch (...) {
    server_.reset();
    handler_.reset();
    workers_.reset();
    port_ = 0;
    throw;
  }
  return true;
}

void OAuthCallbackListener::stop() {
  std::lock_guard lock(mutex_);
  // Waits for the requests being answered (each only writes the page).
  if (server_) server_->stop();
  server_.reset();
  handler_.reset();
  workers_.reset();
  port_ = 0;
}

}  // namespace halcyra::account
