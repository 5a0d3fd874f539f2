// Test helpers below the command layer: captured events that tests can
// wait for, and an application over a fresh data folder. Links the application and JSON
// libraries only; command invocation lives in test_support.hpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::testing {

class EventRecorder {
 public:
  explicit EventRecorder(app::EventBus& bus);
  ~EventRecorder();
  std::vector<app::Event> events();
  // Waits until an event of that name arrived; none after the timeout.
  std::optional<app::Event> wait_for(const std::string& name,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  app::EventBus& bus_;
  int id_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<app::Event> events_;
};

// A fresh data folder with an application over it: the managed state, the window "main" and
// an event recorder. `prepare` runs on the folder before the application is made.
class FreshApp {
 public:
  explicit FreshApp(const std::function<void(const std::filesystem::path&)>& prepare = {});
  ~FreshApp();

  app::App& app() { return *app_; }
  const std::filesystem::path& data_dir() const { return dir_.path(); }
  EventRecorder& events() { return *events_; }

  // Stops the event recording and the application's runtime; the destructor does it too.
  void shutdown();

 private:
  TempDir dir_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<EventRecorder> events_;
};

}  // namespace halcyra::testing
