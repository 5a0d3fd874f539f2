#include "features/note_fs/paths.hpp"

#include <vector>

#include "db/database.hpp"
#include "db/statement.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::note_fs {

namespace fs = std::filesystem;

PathCheck check_note_path(std::string_view text) {
  // The path as named: "a.md " is another file than "a.md", never acted on in its place.
  const std::string given = util::name_as_given(text);
  if (given.empty()) return {std::nullopt, kEmptyPath};
  std::string_view rest = given;
  bool verbatim = rest.substr(0, 4) == "\\\\?\\";
  if (verbatim) rest.remove_prefix(4);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    bool separator = i == rest.size() || rest[i] == '\\' || (!verbatim && rest[i] == '/');
    if (!separator) continue;
    if (rest.substr(start, i - start) == "..") return {std::nullopt, kParentReference};
    start = i + 1;
  }
  return {given, {}};
}

namespace {

// The folders the user registered, resolved through links; those that cannot be resolved
// (moved away, deleted) hold nothing.
std::vector<fs::path> registered_roots(Scope scope) {
  std::vector<std::string> texts;
  try {
    db::with_database([&](db::Connection& c) {
      db::Statement notes = c.prepare("SELECT note_path FROM notes WHERE note_path <> ''");
      notes.for_each([&](const db::Row& row) { texts.push_back(row.get<std::string>(0)); });
      if (scope == Scope::NoteFoldersOrProjects) {
        db::Statement projects =
            c.prepare("SELECT project_path FROM projects WHERE project_path <> ''");
        projects.for_each([&](const db::Row& row) { texts.push_back(row.get<std::string>(0)); });
      }
    });
  } catch (const std::exception&) {
    // No database, or a table that cannot be read: no folder is registered.
  }
  std::vector<fs::path> roots;
  for (const std::string& text : texts) {
    std::error_code ec;
    fs::path root = fs::canonical(text, ec);
    if (!ec && fs::is_directory(root, ec)) roots.push_back(std::move(root));
  }
  return roots;
}

}  // namespace

fs::path resolved_location(const std::string& path) {
  std::error_code ec;
  fs::path lexical = fs::absolute(path, ec).lexically_normal();
  if (lexical.has_filename() == false && lexical.has_parent_path()) lexical = lexical.parent_path();
  fs::path parent = fs::weakly_canonical(lexical.parent_path(), ec);
  if (ec) parent = lexical.parent_path();
  return parent / lexical.filename();
}

std::optional<fs::path> containing_root(const std::string& path, bool follow_final, Scope scope) {
  for (const fs::path& root : registered_roots(scope)) {
    try {
      if (util::path_within_project(root, path, follow_final)) return root;
    } catch (const std::exception&) {
      // A path the system cannot make absolute lies nowhere.
    }
  }
  return std::nullopt;
}

}  // namespace halcyra::note_fs
