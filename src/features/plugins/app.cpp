// The app plug-in: the application's name, identifier and versions.
#include "config/app_context.hpp"
#include "features/plugins/plugins.hpp"

namespace halcyra::plugins {

namespace {

using json::Json;

const config::AppConfig& app_config() {
  return config::app_context().config();
}

Json app_version(ipc::Call&) {
  return app_config().version;
}
Json app_name(ipc::Call&) {
  return config::app_context().package_info().name;
}
Json app_identifier(ipc::Call&) {
  return app_config().identifier;
}
// The framework layer is part of this back end, so it reports the back end's version.
Json framework_version(ipc::Call&) {
  return app_config().version;
}
Json null_result(ipc::Call&) {
  return nullptr;
}
Json true_result(ipc::Call&) {
  return true;
}

}  // namespace

void register_app_plugin(PluginTable& table) {
  table.bind("plugin:app|version", app_version);
  table.bind("plugin:app|name", app_name);
  table.bind("plugin:app|identifier", app_identifier);
  table.bind("plugin:app|tauri_version", framework_version);
  table.bind("plugin:app|bundle_type", null_result);
  table.bind("plugin:app|register_listener", null_result);
  table.bind("plugin:app|remove_listener", null_result);
  table.bind("plugin:app|supports_multiple_windows", true_result);
}

}  // namespace halcyra::plugins
