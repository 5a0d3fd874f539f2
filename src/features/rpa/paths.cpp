#include "features/rpa/paths.hpp"

#include <cstdlib>

#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

std::string path_dot_extension(std::string_view path) {
  // Both separators count: workflow files may carry Windows paths.
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  std::size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == ".." || name == ".") return "";
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string_view extension = name.substr(dot + 1);
  if (!util::is_valid_utf8(extension)) return "";
  std::string out = ".";
  for (char c : extension) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

std::string rpa_expand_home_path(std::string_view text) {
  std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.empty()) throw util::Error("路径不能为空");
  if (!trimmed.starts_with("~/")) return std::string(trimmed);
  const char* home = nullptr;
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && util::is_valid_utf8(value)) {
      home = value;
      break;
    }
  }
  if (home == nullptr) throw util::Error("无法确定用户主目录");
  std::string out = home;
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(trimmed.substr(2));
  return out;
}

}  // namespace halcyra::rpa
