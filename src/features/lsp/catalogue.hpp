// The language-server plug-in catalogue: the rows of lsp_plugins, their records and the reply
// records of the plug-in and document commands.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace halcyra::db {
class Connection;
class Row;
}  // namespace halcyra::db

namespace halcyra::lsp {

// One installed plug-in as the listings return it.
struct Plugin {
  std::string id;
  std::string title;
  std::optional<std::string> description;
  std::string install;
  std::string command;
  std::optional<std::vector<std::string>> args;
  std::string language_id;
  std::optional<std::vector<std::string>> file_extensions;
  std::optional<std::string> version;
  std::optional<std::string> author;
  std::optional<std::string> homepage;
  std::optional<std::string> installed_at;
};

// The payload of plugin_install.
struct InstallPluginData {
  std::string id;
  std::string title;
  std::optional<std::string> description;
  std::string install;
  std::string command;
  std::optional<std::vector<std::string>> args;
  std::string language_id;
  std::optional<std::vector<std::string>> file_extensions;
  std::optional<std::string> version;
  std::optional<std::string> author;
  std::optional<std::string> homepage;
};

struct PluginCommandResult {
  bool success = false;
  std::string message;
  std::optional<std::string> error;
  std::optional<std::string> output;
  std::optional<std::uint16_t> port;
};

struct LspNotifyResult {
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> message;
};

struct PluginStatus {
  std::vector<std::string> running;
  std::vector<std::string> installed;
  std::map<std::string, std::string> errors;
};

// "插件 " + subject + tail, the form of every plug-in message.
std::string plugin_message(const std::string& subject, const char* tail);

// A list column read back: a JSON array of texts (blanks around it allowed), else absent.
std::optional<std::vector<std::string>> parse_string_list_column(
    const std::optional<std::string>& text);
// A list written as compact JSON array text.
std::string string_list_json(const std::vector<std::string>& items);

// The row read by column name; a column that is not text (or NULL where allowed) throws.
Plugin plugin_from_row(const db::Row& row);

// Every operation below runs the table's creation statement first.
void ensure_lsp_plugins_table(db::Connection& db);
// The plug-in of that id, or none.
std::optional<Plugin> find_plugin(db::Connection& db, const std::string& id);
// Every plug-in, newest install first.
std::vector<Plugin> list_plugins(db::Connection& db);
// The ids in the order the database returns them.
std::vector<std::string> installed_ids(db::Connection& db);
// Inserts the plug-in or replaces every column of the row with its id.
void upsert_plugin(db::Connection& db, const InstallPluginData& data,
                   const std::string& installed_at);
// Deletes the row; answers whether one was deleted.
bool delete_plugin(db::Connection& db, const std::string& id);

}  // namespace halcyra::lsp

HALCYRA_RECORD(halcyra::lsp::Plugin, "Plugin", field("id", &T::id), field("title", &T::title),
               field("description", &T::description, kSkipNone),
               field("install", &T::install), field("command", &T::command),
               field("args", &T::args, kSkipNone), field("languageId", &T::language_id),
               field("fileExtensions", &T::file_extensions, kSkipNone),
               field("version", &T::version, kSkipNone),
               field("author", &T::author, kSkipNone),
               field("homepage", &T::homepage, kSkipNone),
               field("installedAt", &T::installed_at, kSkipNone));

// In the array form the optional values at the end may be left off.
HALCYRA_RECORD(halcyra::lsp::InstallPluginData, "InstallPluginData", field("id", &T::id),
               field("title", &T::title),
               field("description", &T::description, kDefault | kSkipNone),
               field("install", &T::install), field("command", &T::command),
               field("args", &T::args, kDefault | kSkipNone), field("languageId", &T::language_id),
               field("fileExtensions", &T::file_extensions, kDefault | kSkipNone),
               field("version", &T::version, kDefault | kSkipNone),
               field("author", &T::author, kDefault | kSkipNone),
               field("homepage", &T::homepage, kDefault | kSkipNone));

HALCYRA_RECORD(halcyra::lsp::PluginCommandResult, "PluginCommandResult",
               field("success", &T::success), field("message", &T::message),
               field("error", &T::error, kSkipNone), field("output", &T::output, kSkipNone),
               field("port", &T::port, kSkipNone));

HALCYRA_RECORD(halcyra::lsp::LspNotifyResult, "LspNotifyResult", field("success", &T::success),
               field("error", &T::error, kSkipNone), field("message", &T::message, kSkipNone));

HALCYRA_RECORD(halcyra::lsp::PluginStatus, "PluginStatus", field("running", &T::running),
               field("installed", &T::installed), field("errors", &T::errors));
