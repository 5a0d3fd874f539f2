// The fs plug-in: the capability grants the commands but no path, so each one is refused.
#include <filesystem>

#include "app/errors.hpp"
#include "features/plugins/path.hpp"
#include "features/plugins/plugins.hpp"
#include "ipc/path_arguments.hpp"

namespace halcyra::plugins {

namespace {

namespace fs = std::filesystem;
using json::Json;

Json fs_forbidden(ipc::Call& call) {
  std::string key = call.args.command() == "rename" ? "oldPath" : "path";
  fs::path path = std::string(call.args.get<ipc::Path>(key));
  auto options = call.args.get<std::optional<Json>>("options");
  if (options && options->is_object() && options->contains("baseDir") && !path.is_absolute()) {
    // A base directory only changes where the path points, not whether the scope admits it.
    const Json& base_dir = (*options)["baseDir"];
    if (base_dir.is_number_integer())
      if (auto base = base_directory(call.app, base_dir.get<int>())) path = *base / path;
  }
  throw app::CommandError("forbidden path: " + path.string());
}

Json fs_resource(ipc::Call& call) {
  auto rid = call.args.get<long long>("rid");
  throw app::CommandError("resource id " + std::to_string(rid) + " is invalid");
}

}  // namespace

void register_fs_plugin(PluginTable& table) {
  table.bind("plugin:fs|exists", fs_forbidden);
  table.bind("plugin:fs|mkdir", fs_forbidden);
  table.bind("plugin:fs|read_dir", fs_forbidden);
  table.bind("plugin:fs|read_file", fs_forbidden);
  table.bind("plugin:fs|read_text_file", fs_forbidden);
  table.bind("plugin:fs|read_text_file_lines", fs_forbidden);
  table.bind("plugin:fs|remove", fs_forbidden);
  table.bind("plugin:fs|rename", fs_forbidden);
  table.bind("plugin:fs|stat", fs_forbidden);
  table.bind("plugin:fs|read", fs_resource);
  table.bind("plugin:fs|write", fs_resource);
  table.bind("plugin:fs|read_text_file_lines_next", fs_resource);
}

}  // namespace halcyra::plugins
