#include "ipc/plugins.hpp"

namespace halcyra::ipc {

Reply invoke_plugin(app::App& app, const Request& request) {
  std::string_view name(request.command);
  name.remove_prefix(std::string_view("plugin:").size());
  std::string_view plugin = name.substr(0, name.find('|'));
  return Reply::reject("plugin " + std::string(plugin) + " not found");
}

}  // namespace halcyra::ipc
