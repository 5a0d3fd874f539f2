// Small path rules the node families share.
#pragma once

#include <string>
#include <string_view>

#include "util/files.hpp"

namespace halcyra::rpa {

// The node families compare extensions as the document readers do.
using util::path_dot_extension;

// A node's path parameter as rpa_path_param read it (its typed text already trimmed, what its
// placeholders brought in kept exactly), with "~/" at its start replaced by the home folder
// (HOME, else USERPROFILE, read on every call); never trimmed again, so "d.txt " stays itself.
// "路径不能为空" for a blank text, "无法确定用户主目录" when neither variable is set.
std::string rpa_expand_home_path(std::string_view text);

}  // namespace halcyra::rpa
