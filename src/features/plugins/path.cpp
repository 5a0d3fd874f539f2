// The path plug-in: path arithmetic and the base directories.
#include "features/plugins/path.hpp"

#include <cstdlib>

#include "app/app.hpp"
#include "app/errors.hpp"
#include "config/app_context.hpp"
#include "features/plugins/plugins.hpp"
#include "ipc/path_arguments.hpp"
#include "platform/process/child_process.hpp"
#include "util/files_scratch.hpp"

namespace halcyra::plugins {

namespace {

namespace fs = std::filesystem;
using json::Json;

fs::path path_arg(ipc::Call& call) {
  return fs::path(std::string(call.args.get<ipc::Path>("path")));
}

Json path_basename(ipc::Call& call) {
  fs::path path = path_arg(call);
  std::string name = path.filename().string();
  if (name.empty() || name == "..") name = path.parent_path().filename().string();
  if (name.empty()) throw app::CommandError("Could not get path basename");
  if (auto ext = call.args.get<std::optional<std::string>>("ext"); ext && name.ends_with(*ext))
    name.resize(name.size() - ext->size());
  return name;
}
Json path_dirname(ipc::Call& call) {
  fs::path path = path_arg(call);
  if (!path.has_parent_path() || path.parent_path() == path)
    throw app::CommandError("Could not get path parent");
  return path.parent_path().string();
}
Json path_extname(ipc::Call& call) {
  std::string ext = path_arg(call).extension().string();
  if (ext.size() < 2) throw app::CommandError("Could not get path extension");
  return ext.substr(1);
}
Json path_is_absolute(ipc::Call& call) {
  return path_arg(call).is_absolute();
}
Json path_normalize(ipc::Call& call) {
  std::string text = call.args.get<ipc::Path>("path");
  if (text.empty()) return ".";
  std::string out = fs::path(text).lexically_normal().string();
  if (out.size() > 1 && out.back() == '/' && text.back() != '/') out.pop_back();
  return out;
}
Json path_join(ipc::Call& call) {
  fs::path out;
  for (const std::string& part : call.args.get<std::vector<ipc::Path>>("paths")) out /= part;
  return fs::path(out).lexically_normal().string();
}
Json path_resolve(ipc::Call& call) {
  fs::path out = fs::current_path();
  for (const std::string& part : call.args.get<std::vector<ipc::Path>>("paths")) out /= part;
  return out.lexically_normal().string();
}

fs::path env_dir(const char* variable, const fs::path& fallback) {
  const char* value = std::getenv(variable);
  return value && *value && fs::path(value).is_absolute() ? fs::path(value) : fallback;
}

Json path_resolve_directory(ipc::Call& call) {
  auto base = base_directory(call.app, call.args.get<int>("directory"));
  if (!base) throw app::CommandError("unknown path");
  auto sub = call.args.get<std::optional<ipc::Path>>("path");
  if (sub && !sub->empty()) *base /= static_cast<const std::string&>(*sub);
  return base->string();
}

}  // namespace

std::optional<fs::path> base_directory(app::App& app, int directory) {
  fs::path home = app::home_dir();
  const std::string& identifier = config::app_context().config().identifier;
  fs::path cache = env_dir("XDG_CACHE_HOME", home / ".cache");
  fs::path config_home = env_dir("XDG_CONFIG_HOME", home / ".config");
  fs::path data = env_dir("XDG_DATA_HOME", home / ".local" / "share");
  switch (directory) {
    case 1:
      return home / "Music";
    case 2:
      return cache;
    case 3:
      return config_home;
    case 4:
    case 5:
      return data;
    case 6:
      return home / "Documents";
    case 7:
      return home / "Downloads";
    case 8:
      return home / "Pictures";
    case 9:
      return home / "Public";
    case 10:
      return home / "Videos";
    case 11:
      return platform::current_executable().parent_path();
    case 12:
      // The application's own folder there, not the shared folder itself: what the front end
      // keeps under it is this user's alone.
      return util::own_temporary_folder(identifier).path;
    case 13:
      return config_home / identifier;
    case 14:
    case 15:
      return app.paths().data_dir();
    case 16:
      return cache / identifier;
    case 17:
      return app.paths().log_dir();
    case 18:
      return home / "Desktop";
    case 19:
      return home / ".local" / "bin";
    case 20:
      return data / "fonts";
    case 21:
      return home;
    case 22: {
      fs::path runtime = env_dir("XDG_RUNTIME_DIR", fs::path());
      if (runtime.empty()) return std::nullopt;
      return runtime;
    }
    case 23:
      return home / "Templates";
    default:
      return std::nullopt;
  }
}

void register_path_plugin(PluginTable& table) {
  table.bind("plugin:path|basename", path_basename);
  table.bind("plugin:path|dirname", path_dirname);
  table.bind("plugin:path|extname", path_extname);
  table.bind("plugin:path|is_absolute", path_is_absolute);
  table.bind("plugin:path|join", path_join);
  table.bind("plugin:path|normalize", path_normalize);
  table.bind("plugin:path|resolve", path_resolve);
  table.bind("plugin:path|resolve_directory", path_resolve_directory);
}

}  // namespace halcyra::plugins
