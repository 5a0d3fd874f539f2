// A stand-in for an outside web service (account service, model hub) on 127.0.0.1: the test
// adds its routes with on(), then start() serves them on a free port until the object ends.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

namespace halcyra::testing {

class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // The server to add routes to, before start().
  httplib::Server& on() { return *server_; }
  // Serves on a free loopback port; answers the base address "http://127.0.0.1:PORT".
  std::string start();
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// Sets an environment variable for the life of the object, restoring the earlier value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace halcyra::testing
