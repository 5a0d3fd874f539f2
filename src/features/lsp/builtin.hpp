// The language-server plug-ins shipped with the application: unpacked from the zip archives
// of the resource folder "builtin-lsp" into "extensions" under the data folder and recorded
// in lsp_plugins, at every start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace halcyra::app {
class App;
class StartupSteps;
}  // namespace halcyra::app

namespace halcyra::lsp {

// The manifest "extension.json" at the top of a plug-in.
struct ExtensionJson {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::vector<std::string> languages;
  std::optional<std::vector<std::string>> file_extensions;
  std::vector<std::string> command;
  std::optional<std::string> author;
  std::optional<std::string> homepage;
};

// The file extensions of a language from the fixed table (none for a language not in it).
std::vector<std::string> builtin_language_extensions(std::string_view language);

// The folder an archive is unpacked into, named from the archive's file name: the part
// before the first "-v", else the name without its trailing ".zip"s.
std::string staging_name(const std::string& file_name);

// Unpacks and records every built-in archive; one that fails is logged and skipped. Throws
// util::Error when the extensions folder or the source folder cannot be used.
void lsp_install_builtin_plugins(app::App& app);

// Unpacks one archive into the staging folder (emptied first) and records its plug-in.
void install_builtin_archive(const std::filesystem::path& archive,
                             const std::filesystem::path& extensions_dir);

// The Late start-up step: the built-in install as a task of its own, not waited for.
void register_lsp_startup(app::StartupSteps& steps);

}  // namespace halcyra::lsp

HALCYRA_RECORD(halcyra::lsp::ExtensionJson, "ExtensionJson", field("id", &T::id),
               field("name", &T::name), field("version", &T::version),
               field("description", &T::description), field("languages", &T::languages),
               field("fileExtensions", &T::file_extensions), field("command", &T::command),
               field("author", &T::author), field("homepage", &T::homepage));
