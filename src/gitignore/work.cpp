#include "gitignore/work.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "ipc/command_table.hpp"
#include "platform/child_process.hpp"
#include "util/text.hpp"
#include "zulk_fs/util.hpp"

namespace halcyra::gitignore {

namespace fs = std::filesystem;

namespace {

// The file as UTF-8 text; false with the system's text (or the UTF-8 fault) in error.
bool read_text(const fs::path& path, std::string& text, std::string& error) {
  if (int e = zulk_fs::read_whole_file(path, text)) {
    error = zulk_fs::os_text_errno(e);
    return false;
  }
  if (!util::is_valid_utf8(text)) {
    error = "stream did not contain valid UTF-8";
    return false;
  }
  return true;
}

bool has_term(const GitIgnoreLanguage& l, const std::string& q, bool prefix) {
  for (const auto& t : l.search_terms) {
    std::string lowered = zulk_fs::unicode_lower(t);
    if (prefix ? lowered.rfind(q, 0) == 0 : lowered == q) return true;
  }
  return false;
}

}  // namespace

std::optional<fs::path> find_gitignore_base_dir(std::string& error) {
  fs::path exe = platform::current_executable();
  fs::path folder = exe.has_parent_path() ? exe.parent_path() : fs::path(".");
  if (zulk_fs::path_exists(folder / "gitignore-templates")) return folder;
#ifdef HALCYRA_GITIGNORE_DEV_DIR
  if (zulk_fs::path_exists(fs::path(HALCYRA_GITIGNORE_DEV_DIR) / "gitignore-templates"))
    return fs::path(HALCYRA_GITIGNORE_DEV_DIR);
#endif
  error = "gitignore templates directory not found";
  return std::nullopt;
}

BaseDir locate_base_dir() {
  std::string error;
  auto base = find_gitignore_base_dir(error);
  return {base, error};
}

std::optional<LanguagesData> load_languages_data(const BaseDir& base, std::string& error) {
  if (!base.first) {
    error = base.second;
    return std::nullopt;
  }
  std::string text, cause;
  if (!read_text(*base.first / "data" / "gitignore-languages.json", text, cause)) {
    error = "Failed to read languages data: " + cause;
    return std::nullopt;
  }
  try {
    json::Json value = json::parse(text, json::ParseOptions{true, 128});
    return json::decode<LanguagesData>(value);
  } catch (const json::ParseError& e) {
    error = "Failed to parse languages data: " + e.cause() + " at line " + std::to_string(e.line()) +
            " column " + std::to_string(e.column());
  } catch (const std::exception& e) {
    error = std::string("Failed to parse languages data: ") + e.what();
  }
  return std::nullopt;
}

std::optional<std::string> load_gitignore_template(const BaseDir& base, const std::string& language,
                                                   std::string& error) {
  if (!base.first) {
    error = base.second;
    return std::nullopt;
  }
  std::string file_name = language + ".gitignore";
  fs::path path = *base.first / "gitignore-templates" / file_name;
  // A language text is a file name only; one with a separator would leave the folder.
  if (language.find('/') != std::string::npos || language.find('\\') != std::string::npos ||
      !zulk_fs::path_exists(path)) {
    error = "Template file not found: " + file_name;
    return std::nullopt;
  }
  std::string text, cause;
  if (!read_text(path, text, cause)) {
    error = "Failed to read template: " + cause;
    return std::nullopt;
  }
  return std::string(util::trim_unicode(text));
}

bool rank_language_matches(const std::string& q, const GitIgnoreLanguage& a,
                           const GitIgnoreLanguage& b) {
  bool exact_a = has_term(a, q, false), exact_b = has_term(b, q, false);
  if (exact_a != exact_b) return exact_a;
  bool prefix_a = has_term(a, q, true), prefix_b = has_term(b, q, true);
  if (prefix_a != prefix_b) return prefix_a;
  return zulk_fs::unicode_lower(a.name) < zulk_fs::unicode_lower(b.name);
}

std::vector<std::string> build_gitignore_sections(
    const std::vector<std::pair<std::string, std::string>>& loaded) {
  std::vector<std::string> sections;
  for (const auto& [language, text] : loaded)
    sections.push_back("# === " + language + " ===\n" + text + "\n");
  return sections;
}

GitIgnoreLanguagesResponse get_supported_languages(const BaseDir& base) {
  GitIgnoreLanguagesResponse r;
  std::string error;
  auto data = load_languages_data(base, error);
  if (!data) {
    r.error = error;
    return r;
  }
  r.success = true;
  r.data = std::move(data->languages);
  r.total = data->total_languages;
  return r;
}

GitIgnoreSearchResponse search_languages(const BaseDir& base, const std::string& query) {
  GitIgnoreSearchResponse r;
  std::string error;
  auto data = load_languages_data(base, error);
  if (!data) {
    r.error = error;
    return r;
  }
  std::string q = zulk_fs::unicode_lower(util::trim_unicode(query));
  std::vector<GitIgnoreLanguage> found;
  if (q.empty()) {
    for (std::size_t i = 0; i < data->languages.size() && i < 20; ++i)
      found.push_back(data->languages[i]);
  } else {
    for (const auto& l : data->languages) {
      bool match = std::any_of(l.search_terms.begin(), l.search_terms.end(), [&](const std::string& t) {
        return t.find(q) != std::string::npos || q.find(t) != std::string::npos;
      });
      if (match) found.push_back(l);
    }
    std::stable_sort(found.begin(), found.end(),
                     [&](const GitIgnoreLanguage& a, const GitIgnoreLanguage& b) {
                       return rank_language_matches(q, a, b);
                     });
    if (found.size() > 10) found.resize(10);
  }
  r.success = true;
  r.data = std::move(found);
  return r;
}

GitIgnoreCreateResponse create_gitignore(const BaseDir& base, const std::string& project_path,
                                         const std::vector<std::string>& languages) {
  GitIgnoreCreateResponse r;
  if (util::trim_unicode(project_path).empty() || languages.empty()) {
    r.error = "Project path and language list cannot be empty";
    return r;
  }
  struct stat st {};
  if (::stat(project_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    r.error = "Project path does not exist: " + project_path;
    return r;
  }
  fs::path target = fs::path(project_path) / ".gitignore";
  std::string earlier;
  if (zulk_fs::path_exists(target)) {
    std::string text, cause;
    // An earlier file that cannot be read as text is never overwritten: its content would
    // be lost.
    if (!read_text(target, text, cause)) {
      r.error = "Failed to read existing .gitignore: " + cause;
      return r;
    }
    earlier = std::string(util::trim_unicode(text));
  }
  std::vector<std::pair<std::string, std::string>> loaded;
  std::vector<std::string> processed;
  std::vector<FailedLanguage> failed;
  for (const auto& language : languages) {
    std::string error;
    if (auto text = load_gitignore_template(base, language, error)) {
      loaded.emplace_back(language, std::move(*text));
      processed.push_back(language);
    } else {
      failed.push_back({language, error});
    }
  }
  if (loaded.empty()) {
    r.error = "No valid template files found";
    r.failed_languages = std::move(failed);
    return r;
  }
  std::string joined;
  for (std::size_t i = 0; i < processed.size(); ++i) joined += (i ? ", " : "") + processed[i];
  std::string content = "# Created by Quentaro\n# Generated on " + zulk_fs::rfc3339_utc_now() +
                        "\n# Languages: " + joined + "\n";
  auto sections = build_gitignore_sections(loaded);
  for (std::size_t i = 0; i < sections.size(); ++i) content += (i ? "\n" : "") + sections[i];
  if (!earlier.empty()) content += "\n\n# === Previous Content ===\n" + earlier;
  bool has_existing = !earlier.empty();
  if (int e = zulk_fs::replace_file_atomically(target, content)) {
    r.error = "Failed to write .gitignore: " + zulk_fs::os_text_errno(e);
    r.processed_languages = std::move(processed);
    r.failed_languages = std::move(failed);
    r.has_existing_content = has_existing;
    return r;
  }
  r.success = true;
  r.file_path = zulk_fs::path_text(target);
  r.processed_languages = std::move(processed);
  if (!failed.empty()) r.failed_languages = std::move(failed);
  r.has_existing_content = has_existing;
  return r;
}

namespace {
json::Json gitignore_get_supported_languages(ipc::Call&) {
  return json::encode(get_supported_languages(locate_base_dir()));
}
json::Json gitignore_search_languages(ipc::Call& call) {
  auto query = call.args.get<std::string>("query");
  return json::encode(search_languages(locate_base_dir(), query));
}
json::Json gitignore_create_file(ipc::Call& call) {
  auto project = call.args.get<std::string>("projectPath");
  auto languages = call.args.get<std::vector<std::string>>("selectedLanguages");
  return json::encode(create_gitignore(locate_base_dir(), project, languages));
}
}  // namespace

void register_gitignore_commands(ipc::CommandTable& table) {
  table.bind("gitignoreGetSupportedLanguages", gitignore_get_supported_languages);
  table.bind("gitignoreSearchLanguages", gitignore_search_languages);
  table.bind("gitignoreCreateFile", gitignore_create_file);
}

}  // namespace halcyra::gitignore
