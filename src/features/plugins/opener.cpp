// The opener plug-in: URLs the access scope admits and folders, opened by the desktop.
#include <filesystem>

#include "app/errors.hpp"
#include "config/app_context.hpp"
#include "features/plugins/plugins.hpp"
#include "ipc/path_arguments.hpp"
#include "platform/desktop/opener.hpp"

namespace halcyra::plugins {

namespace {

namespace fs = std::filesystem;
using json::Json;

Json opener_open_url(ipc::Call& call) {
  auto url = call.args.get<std::string>("url");
  auto with = call.args.get<std::optional<std::string>>("with");
  const auto& scope = config::app_context().access_table().plugin_scope("opener");
  if (!config::opener_url_allowed(scope, url, with))
    throw app::CommandError("Not allowed to open url " + url);
  platform::open_with_desktop(url);
  return nullptr;
}

Json opener_reveal(ipc::Call& call) {
  fs::path path = std::string(call.args.get<ipc::Path>("path"));
  if (!fs::exists(path)) throw app::CommandError("path not found: " + path.string());
  platform::open_with_desktop(path.parent_path().empty() ? "." : path.parent_path().string());
  return nullptr;
}

}  // namespace

void register_opener_plugin(PluginTable& table) {
  table.bind("plugin:opener|open_url", opener_open_url);
  table.bind("plugin:opener|reveal_item_in_dir", opener_reveal);
}

}  // namespace halcyra::plugins
