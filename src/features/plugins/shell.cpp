// The shell plug-in: opening what the configured pattern admits, with the desktop's program.
#include "app/errors.hpp"
#include "config/app_context.hpp"
#include "features/plugins/plugins.hpp"
#include "ipc/path_arguments.hpp"
#include "platform/desktop/opener.hpp"

namespace halcyra::plugins {

namespace {

using json::Json;

Json shell_open(ipc::Call& call) {
  std::string target = call.args.get<ipc::Path>("path");
  if (call.args.get<std::optional<std::string>>("with"))
    throw app::CommandError("Scoped shell open: opening with a named program is not allowed");
  const Json& settings = config::app_context().config().plugin_settings("shell");
  if (!config::shell_open_allowed(settings.value("open", Json(false)), target))
    throw app::CommandError("Scoped shell open: " + target + " does not match the allowed pattern");
  platform::open_with_desktop(target);
  return nullptr;
}

}  // namespace

void register_shell_plugin(PluginTable& table) {
  table.bind("plugin:shell|open", shell_open);
}

}  // namespace halcyra::plugins
