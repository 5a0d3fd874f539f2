// The process plug-in: ending the back end.
#include "app/exit.hpp"
#include "features/plugins/plugins.hpp"

namespace halcyra::plugins {

namespace {

// The back end ends by its orderly exit, as a termination request ends it (windows close,
// services stop), with the code asked for (0 when none is given).
json::Json process_exit(ipc::Call& call) {
  const int code = call.args.get<std::optional<std::int32_t>>("code").value_or(0);
  app::request_exit(call.app, code);
  return nullptr;
}

}  // namespace

void register_process_plugin(PluginTable& table) {
  table.bind("plugin:process|exit", process_exit);
}

}  // namespace halcyra::plugins
