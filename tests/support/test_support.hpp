// Test helpers: a fresh data folder with an application over it, command invocation, and
// captured events that tests can wait for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "ipc/invoke.hpp"
#include "json/json.hpp"

namespace halcyra::testing {

// A temporary folder removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct InvokeResult {
  bool ok = false;
  json::Json value;   // the result when ok
  std::string error;  // the rejection text otherwise

  std::string dump() const { return json::dump(value); }
};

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

// A fresh data folder with an application over it: the managed state, the window "main",
// the main database opened (unless with_database is false) and the process's command table.
class TestApp {
 public:
  explicit TestApp(bool with_database = true);
  ~TestApp();

  app::App& app() { return *app_; }
  ipc::Invoker& invoker() { return *invoker_; }
  const std::filesystem::path& data_dir() const { return dir_.path(); }
  EventRecorder& events() { return *events_; }

  // Runs a command as the front end would (through the event loop or a task) and waits.
  InvokeResult invoke(const std::string& name, const json::Json& args = json::Json::object());
  InvokeResult invoke_raw(const std::string& name, const std::string& body_json);

 private:
  TempDir dir_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<ipc::Invoker> invoker_;
  std::unique_ptr<EventRecorder> events_;
};

InvokeResult to_result(const ipc::Reply& reply);

}  // namespace halcyra::testing
