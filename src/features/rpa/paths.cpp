#include "features/rpa/paths.hpp"

#include <cstdlib>

#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

std::string rpa_expand_home_path(std::string_view text) {
  if (util::trim_unicode(text).empty()) throw util::Error("路径不能为空");
  if (!text.starts_with("~/")) return std::string(text);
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
  out.append(text.substr(2));
  return out;
}

}  // namespace halcyra::rpa
