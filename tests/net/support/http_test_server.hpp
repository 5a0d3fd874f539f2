// A small HTTP server on 127.0.0.1 for the request tests (cpp-httplib), with the routes the
// tests use: echo, status codes, redirect chains (slow ones too), slow answers and bodies,
// charsets and uploads.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace halcyra::testing {

class HttpTestServer {
 public:
  HttpTestServer();
  ~HttpTestServer();
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  // How many requests reached /slow (and are still being answered).
  int slow_in_flight() const { return slow_in_flight_.load(); }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> slow_in_flight_{0};
};

}  // namespace halcyra::testing
