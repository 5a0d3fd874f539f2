#include "features/lsp/catalogue.hpp"

#include "app/out_of_memory.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "json/json.hpp"

namespace halcyra::lsp {

std::string plugin_message(const std::string& subject, const char* tail) {
  return "插件 " + subject + tail;
}

std::optional<std::vector<std::string>> parse_string_list_column(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return json::decode<std::vector<std::string>>(json::parse(*text));
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    return std::nullopt;
  }
}

std::string string_list_json(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    json::write_string(out, items[i]);
  }
  out += ']';
  return out;
}

Plugin plugin_from_row(const db::Row& row) {
  auto args_text = row.get<std::optional<std::string>>("args");
  auto extensions_text = row.get<std::optional<std::string>>("file_extensions");
  Plugin plugin;
  plugin.id = row.get<std::string>("id");
  plugin.title = row.get<std::string>("title");
  plugin.description = row.get<std::optional<std::string>>("description");
  plugin.install = row.get<std::string>("install");
  plugin.command = row.get<std::string>("command");
  plugin.args = parse_string_list_column(args_text);
  plugin.language_id = row.get<std::string>("language_id");
  plugin.file_extensions = parse_string_list_column(extensions_text);
  plugin.version = row.get<std::optional<std::string>>("version");
  plugin.author = row.get<std::optional<std::string>>("author");
  plugin.homepage = row.get<std::optional<std::string>>("homepage");
  plugin.installed_at = row.get<std::optional<std::string>>("installed_at");
  return plugin;
}

void ensure_lsp_plugins_table(db::Connection& db) { db::schema::create_lsp_plugins(db); }

std::optional<Plugin> find_plugin(db::Connection& db, const std::string& id) {
  ensure_lsp_plugins_table(db);
  auto statement = db.prepare_cached("SELECT * FROM lsp_plugins WHERE id = ?1");
  statement->bind_all(id);
  return statement->query_optional(plugin_from_row);
}

std::vector<Plugin> list_plugins(db::Connection& db) {
  ensure_lsp_plugins_table(db);
  auto statement = db.prepare_cached("SELECT * FROM lsp_plugins ORDER BY installed_at DESC");
  return statement->query_map(plugin_from_row);
}

std::vector<std::string> installed_ids(db::Connection& db) {
  ensure_lsp_plugins_table(db);
  auto statement = db.prepare_cached("SELECT id FROM lsp_plugins");
  return statement->query_map([](const db::Row& row) { return row.get<std::string>(0); });
}

void upsert_plugin(db::Connection& db, const InstallPluginData& data,
                   const std::string& installed_at) {
  ensure_lsp_plugins_table(db);
  std::optional<std::string> args, extensions;
  if (data.args) args = string_list_json(*data.args);
  if (data.file_extensions) extensions = string_list_json(*data.file_extensions);
  auto statement = db.prepare_cached(
      "INSERT INTO lsp_plugins (id, title, description, install, command, args, language_id, "
      "file_extensions, version, author, homepage, installed_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
      "ON CONFLICT(id) DO UPDATE SET title = ?2, description = ?3, install = ?4, "
      "command = ?5, args = ?6, language_id = ?7, file_extensions = ?8, version = ?9, "
      "author = ?10, homepage = ?11, installed_at = ?12");
  statement->bind_all(data.id, data.title, data.description, data.install, data.command, args,
                      data.language_id, extensions, data.version, data.author, data.homepage,
                      installed_at);
  statement->execute();
}

bool delete_plugin(db::Connection& db, const std::string& id) {
  ensure_lsp_plugins_table(db);
  auto statement = db.prepare_cached("DELETE FROM lsp_plugins WHERE id = ?1");
  statement->bind_all(id);
  return statement->execute() > 0;
}

}  // namespace halcyra::lsp
