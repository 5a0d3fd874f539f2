#include "features/gitignore/work.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>

#include "app/out_of_memory.hpp"
#include "platform/process/child_process.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halcyra::gitignore {

namespace fs = std::filesystem;

namespace {

// The most of a project's earlier .gitignore that is read (and kept in the new one): far beyond
// what such a file holds; a larger one is refused, never read whole nor overwritten.
constexpr std::size_t kEarlierGitignoreLimit = std::size_t{16} << 20;

// The file as UTF-8 text, through the bounded regular-file reader: a named pipe or a device
// (a link to one too) is refused at once, never waited on. Throws util::Error with prefix
// before the file layer's text (or the UTF-8 fault).
std::string read_text(const fs::path& path, const std::string& prefix,
                      std::size_t limit = static_cast<std::size_t>(-1)) {
  std::string text;
  try {
    text = util::read_file(path, limit);
  } catch (const util::Error& e) {
    throw util::Error(prefix + e.what());
  }
  if (!util::is_valid_utf8(text)) throw util::Error(prefix + "stream did not contain valid UTF-8");
  return text;
}

const fs::path& require(const BaseDir& base) {
  if (!base) throw util::Error("gitignore templates directory not found");
  return *base;
}

bool has_term(const GitIgnoreLanguage& l, const std::string& q, bool prefix) {
  for (const auto& t : l.search_terms) {
    std::string lowered = util::unicode_lower(t);
    if (prefix ? lowered.rfind(q, 0) == 0 : lowered == q) return true;
  }
  return false;
}

}  // namespace

std::optional<fs::path> find_gitignore_base_dir() {
  fs::path exe = platform::current_executable();
  fs::path folder = exe.has_parent_path() ? exe.parent_path() : fs::path(".");
  if (util::path_exists(folder / "gitignore-templates")) return folder;
#ifdef HALCYRA_GITIGNORE_DEV_DIR
  if (util::path_exists(fs::path(HALCYRA_GITIGNORE_DEV_DIR) / "gitignore-templates"))
    return fs::path(HALCYRA_GITIGNORE_DEV_DIR);
#endif
  return std::nullopt;
}

LanguagesData load_languages_data(const BaseDir& base) {
  std::string text = read_text(require(base) / "data" / "gitignore-languages.json",
                               "Failed to read languages data: ");
  try {
    json::Json value = json::parse(text, json::ParseOptions{true, 128});
    return json::decode<LanguagesData>(value);
  } catch (const json::ParseError& e) {
    throw util::Error("Failed to parse languages data: " + e.cause() + " at line " +
                      std::to_string(e.line()) + " column " + std::to_string(e.column()));
  } catch (const std::exception& e) {
    throw util::Error(std::string("Failed to parse languages data: ") + app::failure_text(e));
  }
}

std::string load_gitignore_template(const BaseDir& base, const std::string& language) {
  std::string file_name = language + ".gitignore";
  fs::path path = require(base) / "gitignore-templates" / file_name;
  // A language text is a file name only; one with a separator would leave the folder.
  if (language.find('/') != std::string::npos || language.find('\\') != std::string::npos ||
      !util::path_exists(path))
    throw util::Error("Template file not found: " + file_name);
  return std::string(util::trim_unicode(read_text(path, "Failed to read template: ")));
}

bool rank_language_matches(const std::string& q, const GitIgnoreLanguage& a,
                           const GitIgnoreLanguage& b) {
  bool exact_a = has_term(a, q, false), exact_b = has_term(b, q, false);
  if (exact_a != exact_b) return exact_a;
  bool prefix_a = has_term(a, q, true), prefix_b = has_term(b, q, true);
  if (prefix_a != prefix_b) return prefix_a;
  return util::unicode_lower(a.name) < util::unicode_lower(b.name);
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
  try {
    LanguagesData data = load_languages_data(base);
    r.data = std::move(data.languages);
    r.total = data.total_languages;
  } catch (const util::Error& e) {
    r.error = e.what();
    return r;
  }
  r.success = true;
  return r;
}

GitIgnoreSearchResponse search_languages(const BaseDir& base, const std::string& query) {
  GitIgnoreSearchResponse r;
  LanguagesData data;
  try {
    data = load_languages_data(base);
  } catch (const util::Error& e) {
    r.error = e.what();
    return r;
  }
  std::string q = util::unicode_lower(util::trim_unicode(query));
  std::vector<GitIgnoreLanguage> found;
  if (q.empty()) {
    for (std::size_t i = 0; i < data.languages.size() && i < 20; ++i)
      found.push_back(data.languages[i]);
  } else {
    for (const auto& l : data.languages) {
      bool match =
          std::any_of(l.search_terms.begin(), l.search_terms.end(), [&](const std::string& t) {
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
  if (util::path_exists(target)) {
    // An earlier file that cannot be read as text is never overwritten: its content would
    // be lost.
    try {
      earlier = util::trim_unicode(
          read_text(target, "Failed to read existing .gitignore: ", kEarlierGitignoreLimit));
    } catch (const util::Error& e) {
      r.error = e.what();
      return r;
    }
  }
  std::vector<std::pair<std::string, std::string>> loaded;
  std::vector<std::string> processed;
  std::vector<FailedLanguage> failed;
  for (const auto& language : languages) {
    try {
      loaded.emplace_back(language, load_gitignore_template(base, language));
      processed.push_back(language);
    } catch (const util::Error& e) {
      failed.push_back({language, e.what()});
    }
  }
  if (loaded.empty()) {
    r.error = "No valid template files found";
    r.failed_languages = std::move(failed);
    return r;
  }
  std::string joined;
  for (std::size_t i = 0; i < processed.size(); ++i) joined += (i ? ", " : "") + processed[i];
  std::string content = "# Created by Quentaro\n# Generated on " +
                        util::format_rfc3339_utc_offset(std::chrono::system_clock::now()) +
                        "\n# Languages: " + joined + "\n";
  auto sections = build_gitignore_sections(loaded);
  for (std::size_t i = 0; i < sections.size(); ++i) content += (i ? "\n" : "") + sections[i];
  if (!earlier.empty()) content += "\n\n# === Previous Content ===\n" + earlier;
  bool has_existing = !earlier.empty();
  try {
    util::replace_file_atomically(target, content);
  } catch (const util::Error& e) {
    r.error = std::string("Failed to write .gitignore: ") + e.what();
    r.processed_languages = std::move(processed);
    r.failed_languages = std::move(failed);
    r.has_existing_content = has_existing;
    return r;
  }
  r.success = true;
  r.file_path = util::path_text(target);
  r.processed_languages = std::move(processed);
  if (!failed.empty()) r.failed_languages = std::move(failed);
  r.has_existing_content = has_existing;
  return r;
}

}  // namespace halcyra::gitignore
