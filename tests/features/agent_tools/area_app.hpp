// An application over a fresh data folder (main database tables made) with only the agent
// tools' commands bound, invoked the way the front end does: through the invoke handler.
#pragma once

#include <memory>
#include <string>

#include "db/database.hpp"
#include "features/agent_tools/commands.hpp"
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

class AgentToolsApp {
 public:
  AgentToolsApp()
      : fresh_([](const std::filesystem::path& dir) { db::open_main_database(dir.string()); }) {
    agent_tools::register_agent_tools_commands(table_);
    invoker_ = std::make_unique<ipc::Invoker>(fresh_.app(), table_);
  }
  ~AgentToolsApp() { fresh_.shutdown(); }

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
    json::Json value = json::parse(reply.body);
    if (reply.ok) result.value = std::move(value);
    else result.error = value.is_string() ? value.get<std::string>() : reply.body;
    return result;
  }

 private:
  FreshApp fresh_;
  ipc::CommandTable table_;
  std::unique_ptr<ipc::Invoker> invoker_;
};

}  // namespace halcyra::testing
