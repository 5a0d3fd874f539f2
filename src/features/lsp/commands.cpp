#include "features/lsp/commands.hpp"

#include <chrono>

#include "app/blocking.hpp"
#include "app/errors.hpp"
#include "app/log.hpp"
#include "db/database.hpp"
#include "db/job.hpp"
#include "features/lsp/catalogue.hpp"
#include "features/lsp/servers.hpp"
#include "ipc/command_table.hpp"
#include "util/time.hpp"

namespace halcyra::lsp {

namespace {

using ipc::Call;
using json::Json;

// Catalogue work whose database failures reject with SQLite's own text.
template <class Work>
auto catalogue_work(app::App& app, Work work) {
  return app::run_blocking(app, [work = std::move(work)]() mutable {
    try {
      return db::with_database(work);
    } catch (const db::SqliteError& e) {
      throw app::CommandError(e.what());
    }
  });
}

Json plugin_install(Call& call, InstallPluginData data) {
  std::string installed_at = util::format_sql_datetime_utc(std::chrono::system_clock::now());
  return catalogue_work(call.app, [data = std::move(data), installed_at](db::Connection& db) {
    upsert_plugin(db, data, installed_at);
    return json::encode(
        PluginCommandResult{true, plugin_message(data.title, " 安装成功"), {}, {}, {}});
  });
}

Json plugin_uninstall(Call& call, const std::string& plugin_id) {
  stop_server_of(call.app, plugin_id);
  return catalogue_work(call.app, [plugin_id](db::Connection& db) {
    if (delete_plugin(db, plugin_id))
      return json::encode(
          PluginCommandResult{true, plugin_message(plugin_id, " 已卸载"), {}, {}, {}});
    return json::encode(PluginCommandResult{false, plugin_message(plugin_id, " 未找到"),
                                            "PLUGIN_NOT_FOUND", {}, {}});
  });
}

Json plugin_get_installed(Call& call) {
  return db::run_database_job(call.app, [](db::Connection& db) {
    Json reply = Json::object();
    reply["success"] = true;
    reply["plugins"] = json::encode(list_plugins(db));
    return reply;
  });
}

Json plugin_get_config(Call& call) {
  return catalogue_work(call.app,
                        [](db::Connection& db) { return json::encode(list_plugins(db)); });
}

Json plugin_get_status(Call& call) {
  PluginStatus status;
  status.running = running_ids(call.app);
  status.errors = server_errors(call.app);
  status.installed = catalogue_work(call.app, [](db::Connection& db) { return installed_ids(db); });
  return json::encode(status);
}

Json plugin_refresh_config(Call&) { return nullptr; }

Json plugin_start_command(Call& call, const std::string& plugin_id,
                          const std::optional<std::string>& root) {
  return json::encode(plugin_start(call.app, plugin_id, root));
}

Json plugin_stop_command(Call& call, const std::string& plugin_id) {
  return json::encode(plugin_stop(call.app, plugin_id));
}

Json plugin_is_running_command(Call& call, const std::string& plugin_id) {
  return plugin_is_running(call.app, plugin_id);
}

// Writes the notification to the plug-in's server; the log line only after the write.
Json notify(app::App& app, const std::string& plugin_id, const char* method, Json params,
            const std::string& log_line) {
  std::shared_ptr<SharedStdin> writer = writer_of(app, plugin_id);
  if (!writer)
    return json::encode(LspNotifyResult{false, "LSP 插件 " + plugin_id + " 未在运行", {}});
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  message["params"] = std::move(params);
  lsp_write_message(*writer, message);
  app::log::info(log_line);
  return json::encode(LspNotifyResult{true, {}, {}});
}

Json lsp_did_open(Call& call, const std::string& plugin_id, const std::string& uri,
                  const std::string& language_id, std::int32_t version, std::string text) {
  std::string line = "[LSP] didOpen sent: plugin=" + plugin_id + " uri=" + uri +
                     " language=" + language_id + " version=" + std::to_string(version) +
                     " bytes=" + std::to_string(text.size());
  Json document = Json::object();
  document["uri"] = uri;
  document["languageId"] = language_id;
  document["version"] = version;
  document["text"] = std::move(text);
  Json params = Json::object();
  params["textDocument"] = std::move(document);
  return notify(call.app, plugin_id, "textDocument/didOpen", std::move(params), line);
}

Json lsp_did_change(Call& call, const std::string& plugin_id, const std::string& uri,
                    std::int32_t version, std::string text) {
  std::string line = "[LSP] didChange sent: plugin=" + plugin_id + " uri=" + uri +
                     " version=" + std::to_string(version) +
                     " bytes=" + std::to_string(text.size());
  Json document = Json::object();
  document["uri"] = uri;
  document["version"] = version;
  Json change = Json::object();
  change["text"] = std::move(text);
  Json params = Json::object();
  params["textDocument"] = std::move(document);
  params["contentChanges"] = Json::array({std::move(change)});
  return notify(call.app, plugin_id, "textDocument/didChange", std::move(params), line);
}

Json lsp_did_close(Call& call, const std::string& plugin_id, const std::string& uri) {
  Json document = Json::object();
  document["uri"] = uri;
  Json params = Json::object();
  params["textDocument"] = std::move(document);
  return notify(call.app, plugin_id, "textDocument/didClose", std::move(params),
                "[LSP] didClose sent: plugin=" + plugin_id + " uri=" + uri);
}

}  // namespace

void register_lsp_commands(ipc::CommandTable& table) {
  table.bind("plugin_install", ipc::reads<InstallPluginData>("pluginData"), plugin_install);
  table.bind("plugin_uninstall", ipc::reads<std::string>("pluginId"), plugin_uninstall);
  table.bind("plugin_get_installed", ipc::reads<>(), plugin_get_installed);
  table.bind("plugin_get_config", ipc::reads<>(), plugin_get_config);
  table.bind("plugin_get_status", ipc::reads<>(), plugin_get_status);
  table.bind("plugin_refresh_config", ipc::reads<>(), plugin_refresh_config);
  table.bind("plugin_start",
             ipc::reads<std::string, std::optional<ipc::Path>>("pluginId", "workspaceRoot"),
             plugin_start_command);
  table.bind("plugin_stop", ipc::reads<std::string>("pluginId"), plugin_stop_command);
  table.bind("plugin_is_running", ipc::reads<std::string>("pluginId"), plugin_is_running_command);
  table.bind("lsp_did_open",
             ipc::reads<std::string, std::string, std::string, std::int32_t, std::string>(
                 "pluginId", "uri", "languageId", "version", "text"),
             lsp_did_open);
  table.bind("lsp_did_change",
             ipc::reads<std::string, std::string, std::int32_t, std::string>("pluginId", "uri",
                                                                             "version", "text"),
             lsp_did_change);
  table.bind("lsp_did_close", ipc::reads<std::string, std::string>("pluginId", "uri"),
             lsp_did_close);
}

}  // namespace halcyra::lsp
