// The office commands in a table of their own, invoked the way the front end invokes them.
#pragma once

#include <filesystem>
#include <string>

#include "db/database.hpp"
#include "features/office/commands.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"
#include "json/json.hpp"
#include "tests/support/core_support.hpp"

namespace halcyra::office {

class OfficeApp {
 public:
  OfficeApp()
      : fresh_([](const std::filesystem::path& dir) { db::open_main_database(dir.string()); }),
        invoker_(fresh_.app(), table()) {}
  ~OfficeApp() { fresh_.shutdown(); }

  struct Result {
    bool ok = false;
    json::Json value;
    std::string error;
  };

  Result invoke(const std::string& name, const json::Json& args = json::Json::object()) {
    ipc::Request request;
    request.command = name;
    request.payload = ipc::Payload::from_json(args);
    ipc::Reply reply = invoker_.invoke_and_wait(std::move(request));
    Result r;
    r.ok = reply.ok;
    json::Json value = json::parse(reply.body);
    if (reply.ok)
      r.value = std::move(value);
    else
      r.error = value.is_string() ? value.get<std::string>() : reply.body;
    return r;
  }

  app::App& app() { return fresh_.app(); }
  testing::EventRecorder& events() { return fresh_.events(); }

 private:
  static const ipc::CommandTable& table() {
    static const ipc::CommandTable t = [] {
      ipc::CommandTable table;
      register_office_commands(table);
      return table;
    }();
    return t;
  }
  testing::FreshApp fresh_;
  ipc::Invoker invoker_;
};

}  // namespace halcyra::office
