// Test helpers for commands: an application over a fresh data folder with the process's
// command table, and command invocation as the front end does it. Links the IPC layer (and
// with it every feature); tests below the command layer use support/core_support.hpp.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "ipc/invoke.hpp"
#include "json/json.hpp"
#include "tests/support/core_support.hpp"

namespace halcyra::testing {

struct InvokeResult {
  bool ok = false;
  json::Json value;   // the result when ok
  std::string error;  // the rejection text otherwise

  std::string dump() const { return json::dump(value); }
};

// A fresh data folder with an application over it: the managed state, the window "main",
// the main database opened (unless with_database is false) and the process's command table.
class TestApp {
 public:
  explicit TestApp(bool with_database = true);
  ~TestApp();

  app::App& app() { return fresh_->app(); }
  ipc::Invoker& invoker() { return *invoker_; }
  const std::filesystem::path& data_dir() const { return fresh_->data_dir(); }
  EventRecorder& events() { return fresh_->events(); }

  // Runs a command as the front end would (through the event loop or a task) and waits.
  InvokeResult invoke(const std::string& name, const json::Json& args = json::Json::object());
  InvokeResult invoke_raw(const std::string& name, const std::string& body_json);

 private:
  std::unique_ptr<FreshApp> fresh_;
  std::unique_ptr<ipc::Invoker> invoker_;
};

InvokeResult to_result(const ipc::Reply& reply);

}  // namespace halcyra::testing
