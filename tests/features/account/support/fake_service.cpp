#include "tests/features/account/support/fake_service.hpp"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace halcyra::testing {

FakeService::FakeService() : server_(std::make_unique<httplib::Server>()) {}

FakeService::~FakeService() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeService::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake service: no free port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() that comes before the thread has begun listening is lost, and the thread would
  // then wait in accept() forever: wait until it listens, with room for a loaded machine.
  for (int i = 0; i < 3000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return base_url();
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace halcyra::testing
