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

Json gitignore_search_languages(Call& call) {
  auto query = call.args.get<std::string>("query");
  return json::encode(app::run_blocking(
      call.app, [&] { return search_languages(find_gitignore_base_dir(), query); }));
}

Json gitignore_create_file(Call& call) {
  auto project = call.args.get<std::string>("projectPath");
  auto languages = call.args.get<std::vector<std::string>>("selectedLanguages");
  return json::encode(app::run_blocking(
      call.app, [&] { return create_gitignore(find_gitignore_base_dir(), project, languages); }));
}

}  // namespace

void register_gitignore_commands(ipc::CommandTable& table) {
  table.bind("gitignoreGetSupportedLanguages", gitignore_get_supported_languages);
  table.bind("gitignoreSearchLanguages", gitignore_search_languages);
  table.bind("gitignoreCreateFile", gitignore_create_file);
}

}  // namespace halcyra::gitignore
