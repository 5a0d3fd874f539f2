#include "features/requirement/export.hpp"

#include <ctime>
#include <filesystem>
#include <system_error>

#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::requirement {

namespace {

constexpr std::size_t kNameLimit = 80;

bool is_reserved(char c) {
  switch (c) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

// The current time in UTC as 20250302T093107.
std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &parts);
  return std::string(text, length);
}

bool empty_text(const std::optional<std::string>& value) { return !value || value->empty(); }

const std::string& or_dash(const std::optional<std::string>& value) {
  static const std::string dash = "-";
  return empty_text(value) ? dash : *value;
}

}  // namespace

std::string sanitize_file_name(std::string_view text) {
  std::string out;
  std::size_t characters = 0;
  bool gap = false;  // white space seen since the last piece
  std::size_t pos = 0;
  while (pos < text.size() && characters < kNameLimit) {
    std::size_t start = pos;
    char32_t c = util::decode_utf8(text, pos);
    if (util::is_unicode_whitespace(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) {
      out += '_';
      gap = false;
      if (++characters == kNameLimit) break;
    }
    if (pos - start == 1 && is_reserved(text[start]))
      out += '_';
    else
      out.append(text.substr(start, pos - start));
    ++characters;
  }
  if (!out.empty() && out.find_first_not_of('.') == std::string::npos) return "_";
  return out;
}

std::string render_requirement_markdown(const Requirement& r) {
  std::string project = r.project_name ? *r.project_name : r.project_id ? *r.project_id : "-";
  std::string out;
  out += "# " + r.subject + "\n";
  out += "\n";
  out += "- ID: " + std::to_string(r.id) + "\n";
  out += "- 状态: " + r.status + "\n";
  out += "- 复杂度: " + or_dash(r.complexity) + "\n";
  out += "- 分类: " + or_dash(r.tab_name) + "\n";
  out += "- 项目: " + project + "\n";
  out += "- 创建时间: " + r.created_at + "\n";
  out += "- 更新时间: " + r.updated_at + "\n";
  out += "\n";
  out += "## 需求描述\n";
  out += "\n";
  out += or_dash(r.description) + "\n";
  out += "\n";
  out += "## 代码摘要\n";
  out += "\n";
  out += or_dash(r.code_summary) + "\n";
  return out;
}

std::vector<Requirement> read_requirements_to_export(db::Connection& c,
                                                     const std::vector<std::int64_t>& ids) {
  const std::string sql =
      std::string("SELECT ") + kRequirementColumns + " FROM requirements WHERE id = ?1";
  std::vector<Requirement> requirements;
  requirements.reserve(ids.size());
  for (std::int64_t id : ids) {
    db::CachedStatement statement = c.prepare_cached(sql);
    try {
      statement->bind(1, id);
      requirements.push_back(read_requirement(*statement));
    } catch (const db::SqliteError&) {
      continue;  // no row, or one that cannot be read: nothing to write for this id
    }
  }
  return requirements;
}

std::vector<std::string> write_requirement_files(const std::string& folder,
                                                 const std::vector<Requirement>& requirements) {
  std::vector<std::string> files;
  for (const Requirement& requirement : requirements) {
    std::string target = folder;
    if (requirement.tab_name) {
      // An empty tab name leaves the file in the chosen folder ("FOLDER//NAME").
      const std::string tab = sanitize_file_name(*requirement.tab_name);
      target += "/" + (tab.empty() ? tab : util::file_name_from_data(tab));
      std::error_code ignored;
      std::filesystem::create_directories(target, ignored);
    }
    // The subject's part is cut first: the time stamp and the extension stay whole.
    std::string path = target + "/" +
                       util::file_name_from_data(sanitize_file_name(requirement.subject),
                                                 "_" + utc_stamp() + ".md");
    // Created, or replaced whole when an earlier export wrote the same name within the same
    // second. No flush to the disk per file: exports are copies of stored rows, and two
    // flushes per file would make a long export take seconds.
    util::replace_file_atomically(path, render_requirement_markdown(requirement),
                                  util::ReplaceOptions{.flush = false});
    files.push_back(std::move(path));
  }
  return files;
}

}  // namespace halcyra::requirement
