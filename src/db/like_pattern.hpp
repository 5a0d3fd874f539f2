// LIKE patterns built from the user's text.
#pragma once

#include <string>
#include <string_view>

namespace halcyra::db {

// The LIKE pattern that finds the text anywhere, the user's "%", "_" and "\" taken literally;
// use it with ESCAPE '\'.
inline std::string like_contains_pattern(std::string_view text) {
  std::string pattern = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

}  // namespace halcyra::db
