#include "features/rpa/paths.hpp"

#include <cstdlib>

#include "util/error.hpp"
#include "util/file_names.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

std::string rpa_expand_home_path(std::string_view text) {
  // The path as given: "a.txt " is another file than "a.txt"; white space alone is none.
  const std::string given = util::name_as_given(text);
  if (given.empty()) throw util::Error("路径不能为空");
  if (!given.starts_with("~/")) return given;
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
  out.append(given.substr(2));
  return out;
}

}  // namespace halcyra::rpa
