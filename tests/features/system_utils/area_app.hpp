// An application over a fresh data folder whose command table binds only this area's
// commands, invoked as the front end does: the area's tests need no other feature built.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "features/system_utils/commands.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"
#include "json/json.hpp"
#include "tests/support/core_support.hpp"

namespace halcyra::system_utils::testing {

struct InvokeResult {
  bool ok = false;
  json::Json value;   // the result when ok
  std::string error;  // the rejection text otherwise

  std::string dump() const { return json::dump(value); }
};

class AreaApp {
 public:
  AreaApp() : fresh_(std::make_unique<halcyra::testing::FreshApp>()) {
    register_system_utils_commands(table_);
    invoker_ = std::make_unique<ipc::Invoker>(fresh_->app(), table_);
  }
  ~AreaApp() { fresh_->shutdown(); }

  const std::filesystem::path& data_dir() const { return fresh_->data_dir(); }

  InvokeResult invoke(const std::string& name, const json::Json& args = json::Json::object()) {
    ipc::Request request;
    request.command = name;
    request.payload = ipc::Payload::from_json(args);
    ipc::Reply reply = invoker_->invoke_and_wait(std::move(request));
    InvokeResult result;
    result.ok = reply.ok;
    json::Json value = json::parse(reply.body);
    if (reply.ok)
      result.value = std::move(value);
    else
      result.error = value.is_string() ? value.get<std::string>() : reply.body;
    return result;
  }

 private:
  std::unique_ptr<halcyra::testing::FreshApp> fresh_;
  ipc::CommandTable table_;
  std::unique_ptr<ipc::Invoker> invoker_;
};

}  // namespace halcyra::system_utils::testing
