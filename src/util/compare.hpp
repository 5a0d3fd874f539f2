// Comparing secrets (tokens, passwords): the time taken depends on the given text's length
// only, never on where the first difference lies.
#pragma once

#include <cstddef>
#include <string_view>

namespace halcyra::util {

// Whether given equals expected, byte for byte. Every byte of given is looked at.
inline bool constant_time_equal(std::string_view given, std::string_view expected) {
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i]) ^
            static_cast<unsigned char>(i < expected.size() ? expected[i] : 0);
  return diff == 0;
}

}  // namespace halcyra::util
