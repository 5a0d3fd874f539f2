// Small path rules the node families share.
#pragma once

#include <string>
#include <string_view>

namespace halcyra::rpa {

// "." and the extension of the last component in ASCII lower case ("Report.DOCX" gives
// ".docx", "file." a lone "."); empty when the name has none (".gitignore", "notes").
std::string path_dot_extension(std::string_view path);

}  // namespace halcyra::rpa
