// Commands the dispatcher answers itself.
#include "app/app.hpp"
#include "app/external_open.hpp"
#include "config/app_config.hpp"
#include "features/plugins/plugins.hpp"
#include "program/register.hpp"

namespace halcyra::program {

namespace {

json::Json greet(ipc::Call&, const std::string& name) {
  std::string text;
  text.reserve(name.size() + 48);
  text += "Hello, ";
  text += name;
  text += "! You've been greeted from the back end!";
  return json::Json(std::move(text));
}

json::Json get_app_version(ipc::Call&) { return json::Json(config::app_config().version); }

json::Json external_open_take_pending(ipc::Call& call) {
  return json::Json(app::external_open_take_pending(call.app));
}

}  // namespace

void register_ipc_commands(ipc::CommandTable& table) {
  table.bind("greet", ipc::reads<std::string>("name"), greet);
  table.bind("get_app_version", ipc::reads<>(), get_app_version);
  table.bind("external_open_take_pending", ipc::reads<>(), external_open_take_pending);
  plugins::register_plugin_commands(table);
}

}  // namespace halcyra::program
