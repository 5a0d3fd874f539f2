#include "features/gitignore/commands.hpp"

#include "app/blocking.hpp"
#include "features/gitignore/work.hpp"
#include "ipc/command_table.hpp"

namespace halcyra::gitignore {

namespace {

using ipc::Call;
using json::Json;

// The catalogue and templates are read (and the file written) as blocking work; each
// command waits for its job.

Json gitignore_get_supported_languages(Call& call) {
  return json::encode(app::run_blocking(
      call.app, [] { return get_supported_languages(find_gitignore_base_dir()); }));
}

Json gitignore_search_languages(Call& call, const std::string& query) {
  return json::encode(app::run_blocking(
      call.app, [&] { return search_languages(find_gitignore_base_dir(), query); }));
}

Json gitignore_create_file(Call& call, const std::string& project,
                           const std::vector<std::string>& languages) {
  return json::encode(app::run_blocking(
      call.app, [&] { return create_gitignore(find_gitignore_base_dir(), project, languages); }));
}

}  // namespace

void register_gitignore_commands(ipc::CommandTable& table) {
  table.bind("gitignoreGetSupportedLanguages", ipc::reads<>(), gitignore_get_supported_languages);
  table.bind("gitignoreSearchLanguages", ipc::reads<std::string>("query"),
             gitignore_search_languages);
  table.bind("gitignoreCreateFile",
             ipc::reads<ipc::Path, std::vector<std::string>>("projectPath", "selectedLanguages"),
             gitignore_create_file);
}

}  // namespace halcyra::gitignore
