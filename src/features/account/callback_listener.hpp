// The local OAuth callback listener: a minimal HTTP listener on 127.0.0.1 that catches the
// browser coming back to the login's callback address, answers one fixed page and hands
// "/auth/callback?..." requests to oauth_handle_callback in a task of their own. Requests are
// read through the back end's HTTP layer (platform/http_server.hpp): a request's whole head,
// however many segments it comes in and up to the bound of every head, within a short
// deadline; a connection that sends nothing holds no thread, so idle connections cannot hold
// back the browser's callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace halcyra::app {
class App;
class ThreadPool;
}

namespace halcyra::platform {
class HttpServer;
}

namespace halcyra::account {

// The answer to every request, as it goes out: status line, headers, blank line, HTML page.
std::string_view callback_page();

class OAuthCallbackListener {
 public:
  // How long one connection may take to send its request head before it is dropped.
  static constexpr std::chrono::milliseconds kReadTimeout{3000};
  // Connections served at once (each only writes the page); more wait on the loop.
  static constexpr int kMaxConnections = 32;

  explicit OAuthCallbackListener(std::chrono::milliseconds read_timeout = kReadTimeout);
  ~OAuthCallbackListener();
  OAuthCallbackListener(const OAuthCallbackListener&) = delete;
  OAuthCallbackListener& operator=(const OAuthCallbackListener&) = delete;

  // The app's listener, ended with the app.
  static OAuthCallbackListener& of(app::App& app);

  // Binds 127.0.0.1:port (0: a free port) and serves on a thread of its own; true at once when
  // it listens already. A failed bind is logged and leaves the listener stopped (false; the
  // login address asks again), its text in failure(). A failed thread start throws
  // std::system_error.
  bool start(app::App& app, std::uint16_t port);
  // The bound port, 0 when not listening.
  std::uint16_t port() const { return port_.load(); }
  // Why the last start could not bind, naming the port: "登录回调端口 PORT 无法监听：CAUSE…".
  std::string failure() const;
  void stop();

 private:
  struct Handler;

  std::chrono::milliseconds read_timeout_;
  mutable std::mutex mutex_;  // start against start, and failure_
  std::string failure_;
  std::atomic<std::uint16_t> port_{0};
  std::unique_ptr<app::ThreadPool> workers_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<platform::HttpServer> server_;
};

}  // namespace halcyra::account
