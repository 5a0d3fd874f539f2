// Small path rules the node families share.
#pragma once

#include <string>
#include <string_view>

namespace halcyra::rpa {

// "." and the extension of the last component in ASCII lower case ("Report.DOCX" gives
// ".docx", "file." a lone "."); empty when the name has none (".gitignore", "notes").
std::string path_dot_extension(std::string_view path);

// A node's path parameter: trimmed, and "~/" at its start replaced by the home folder (HOME,
// else USERPROFILE, read on every call). "路径不能为空" for a blank text, "无法确定用户主目录"
// when neither variable is set.
std::string rpa_expand_home_path(std::string_view text);

}  // namespace halcyra::rpa
