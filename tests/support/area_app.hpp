// An application over a fresh data folder whose command table binds only one area's commands,
// invoked as the front end does: an area's tests then link that area alone, not every feature.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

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

class AreaApp {
 public:
  using Result = AreaResult;

  // register_commands binds the area's commands; prepare readies the data folder first (the
  // main database, for areas that keep rows there).
  explicit AreaApp(const std::function<void(ipc::CommandTable&)>& register_commands,
                   const std::function<void(const std::filesystem::path&)>& prepare = {})
      : fresh_(prepare) {
    register_commands(table_);
    invoker_ = std::make_unique<ipc::Invoker>(fresh_.app(), table_);
  }
  ~AreaApp() { fresh_.shutdown(); }
  AreaApp(const AreaApp&) = delete;
  AreaApp& operator=(const AreaApp&) = delete;

  app::App& app() { return fresh_.app(); }
  const std::filesystem::path& data_dir() const { return fresh_.data_dir(); }
  EventRecorder& events() { return fresh_.events(); }

  AreaResult invoke(const std::string& name, const json::Json& args = json::Json::object()) {
    ipc::Request request;
    request.command = name;
    request.payload = ipc::Payload::from_json(args);
    ipc::Reply reply = invoker_->invoke_and_wait(std::move(request));
    AreaResult result;
    result.ok = reply.ok;
    json::Json value = json::parse(reply.text());
    if (reply.ok)
      result.value = std::move(value);
    else
      result.error = value.is_string() ? value.get<std::string>() : reply.text();
    return result;
  }

 private:
  FreshApp fresh_;
  ipc::CommandTable table_;
  std::unique_ptr<ipc::Invoker> invoker_;
};

}  // namespace halcyra::testing
