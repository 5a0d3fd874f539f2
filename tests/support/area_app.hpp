// An application over a fresh data folder whose command table binds only one area's commands,
// invoked as the front end does: an area's tests then link that area alone, not every feature.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ipc/args.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"
#include "json/json.hpp"
#include "tests/support/core_support.hpp"

namespace halcyra::testing {

struct AreaResult {
  bool ok = false;
  json::Json value;   // the answer when ok
  std::string error;  // the rejection text otherwise

  std::string dump() const { return json::dump(value); }
};

// The reply of an invocation as a result: the value, or the rejection's text.
inline AreaResult to_result(const ipc::Reply& reply) {
  AreaResult result;
  result.ok = reply.ok;
  json::Json value = json::parse(reply.text());
  if (reply.ok)
    result.value = std::move(value);
  else
    result.error = value.is_string() ? value.get<std::string>() : reply.text();
  return result;
}

class AreaApp {
 public:
  using Result = AreaResult;
  using Prepare = std::function<void(const std::filesystem::path&)>;

  // register_commands binds the area's commands; prepare readies the data folder first (the
  // main database, for areas that keep rows there).
  explicit AreaApp(const std::function<void(ipc::CommandTable&)>& register_commands,
                   const Prepare& prepare = {})
      : fresh_(prepare), own_table_(std::in_place) {
    register_commands(*own_table_);
    invoker_ = std::make_unique<ipc::Invoker>(fresh_.app(), *own_table_);
  }
  // Over a table bound elsewhere that outlives the application.
  AreaApp(const ipc::CommandTable& table, const Prepare& prepare) : fresh_(prepare) {
    invoker_ = std::make_unique<ipc::Invoker>(fresh_.app(), table);
  }
  ~AreaApp() { shutdown(); }
  AreaApp(const AreaApp&) = delete;
  AreaApp& operator=(const AreaApp&) = delete;

  app::App& app() { return fresh_.app(); }
  ipc::Invoker& invoker() { return *invoker_; }
  const std::filesystem::path& data_dir() const { return fresh_.data_dir(); }
  EventRecorder& events() { return fresh_.events(); }

  // Runs a command as the front end would (through the event loop or a task) and waits.
  AreaResult invoke(const std::string& name, const json::Json& args = json::Json::object()) {
    ipc::Request request;
    request.command = name;
    request.payload = ipc::Payload::from_json(args);
    return to_result(invoker_->invoke_and_wait(std::move(request)));
  }
  // The arguments as the page sent their text, read as every way in reads them.
  AreaResult invoke_raw(const std::string& name, const std::string& body_json) {
    return invoke(name, ipc::parse_arguments(body_json));
  }

 protected:
  // Stops the application's runtime; the destructor does it too.
  void shutdown() { fresh_.shutdown(); }

 private:
  FreshApp fresh_;
  std::optional<ipc::CommandTable> own_table_;
  std::unique_ptr<ipc::Invoker> invoker_;
};

}  // namespace halcyra::testing
