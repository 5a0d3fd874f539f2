#include "features/zulk_git/internal/parse.hpp"

#include <cctype>
#include <filesystem>

#include "util/text.hpp"

namespace halcyra::zulk_git::internal {

std::vector<QuickStatusFile> parse_short_status_lines(std::string_view output,
                                                      std::string_view root) {
  std::vector<QuickStatusFile> files;
  std::size_t start = 0;
  while (start <= output.size() && files.size() < kQuickStatusLimit) {
    std::size_t end = output.find('\n', start);
    std::string_view line =
        output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? output.size() + 1 : end + 1;
    // The path as git prints it: a blank at its end is part of the name.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 3 || util::trim_unicode(line).empty()) continue;
    std::string_view code = line.substr(0, 2);
    std::string_view path = line.substr(3);
    if (util::trim_unicode(path).empty() || git_ops_skip_list(path)) continue;
    StatusCodeMeaning meaning = status_code_meaning(code);
    QuickStatusFile file;
    file.id = std::to_string(files.size());
    file.path = std::string(path);
    file.full_path = (std::filesystem::path(std::string(root)) / file.path).string();
    file.name = status_file_name(path);
    file.status = meaning.status;
    file.staged = meaning.staged;
    files.push_back(std::move(file));
  }
  return files;
}

bool git_ops_skip_list(std::string_view path) {
  std::string normalized(path);
  for (char& c : normalized)
    if (c == '\\') c = '/';
  for (std::string_view needle :
       {"node_modules/", "dist/", "build/", ".next/", ".git/", "out/", ".DS_Store"})
    if (normalized.find(needle) != std::string::npos) return true;
  return false;
}

std::string parse_commit_output(std::string_view output) {
  std::size_t open = output.find('[');
  std::size_t close = output.find(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return "";
  std::string_view inside = output.substr(open + 1, close - open - 1);
  std::vector<std::string> words = util::split_ascii_whitespace(inside);
  if (words.size() < 2) return "";
  const std::string& hash = words[1];
  if (hash.size() < 7 || hash.size() > 64) return "";
  for (char c : hash)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
  return hash;
}

StatusCodeMeaning status_code_meaning(std::string_view code) {
  if (code == "M ") return {"modified", true};
  if (code == " M") return {"modified", false};
  if (code == "A ") return {"added", true};
  if (code == "D ") return {"deleted", true};
  if (code == " D") return {"deleted", false};
  if (code == "R ") return {"renamed", true};
  if (code == "C ") return {"copied", true};
  if (code == "??") return {"untracked", false};
  return {"modified", code.size() > 0 && code[0] != ' '};
}

const char* change_word(char letter) {
  switch (letter) {
    case 'A':
      return "added";
    case 'C':
      return "copied";
    case 'D':
      return "deleted";
    case 'R':
      return "renamed";
    case 'T':
      return "typechange";
    case '?':
      return "untracked";
    default:
      return "modified";
  }
}

const char* quick_change_word(char letter) {
  return letter == 'T' ? "modified" : change_word(letter);
}

std::string status_file_name(std::string_view path) {
  // As a path's file name is read: trailing separators do not count, ".." has none.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string name = std::filesystem::path(std::string(path)).filename().string();
  return name == ".." || name == "." || name == "/" ? std::string() : name;
}

}  // namespace halcyra::zulk_git::internal
