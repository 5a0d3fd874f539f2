// The local OAuth callback listener: a minimal HTTP listener on 127.0.0.1 that catches the
// browser coming back to the login's callback address, answers one fixed page and hands
// "/auth/callback?..." requests to oauth_handle_callback in a task of their own. Connections
// are served at the same time, each with a short deadline for its request, so idle
// connections cannot hold back the browser's callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace halcyra::app {
class App;
}

namespace halcyra::account {

// The answer to every connection: status line, two header lines, blank line, HTML page.
std::string_view callback_page();
// The request target of the first request line, "/" when there is none.
std::string request_target(std::string_view request);

class OAuthCallbackListener {
 public:
  // How long one connection may take to send its request before it is dropped.
  static constexpr std::chrono::milliseconds kReadTimeout{3000};
  // Connections served at once; more wait in the listen queue.
  static constexpr int kMaxConnections = 32;

  explicit OAuthCallbackListener(std::chrono::milliseconds read_timeout = kReadTimeout)
      : read_timeout_(read_timeout) {}
  ~OAuthCallbackListener();
  OAuthCallbackListener(const OAuthCallbackListener&) = delete;
  OAuthCallbackListener& operator=(const OAuthCallbackListener&) = delete;

  // The app's listener, ended with the app.
  static OAuthCallbackListener& of(app::App& app);

  // Binds 127.0.0.1:port (0: a free port) and serves on a thread of its own. A failed bind is
  // logged and leaves the listener stopped (false) with the reason in bind_failure(); a
  // failed thread start throws std::system_error.
  bool start(app::App& app, std::uint16_t port);
  // The bound port, 0 when not listening.
  std::uint16_t port() const { return port_.load(); }
  // Why the last start could not listen, for the user waiting on a login; empty after a
  // successful start.
  std::string bind_failure();
  void stop();

 private:
  void serve(app::App& app);
  void handle_connection(app::App& app, int connection);

  std::chrono::milliseconds read_timeout_;
  int socket_ = -1;
  std::atomic<std::uint16_t> port_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;  // the fields below
  std::condition_variable changed_;
  int serving_ = 0;  // connection threads still running
  std::string bind_failure_;
};

}  // namespace halcyra::account
