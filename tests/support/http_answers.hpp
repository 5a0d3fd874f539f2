// Reading HTTP answers off a raw socket in tests: how many whole answers bytes hold.
#pragma once

#include <cstddef>
#include <string>

namespace halcyra::testing {

// How many whole answers (a head with its Content-Length body) the bytes hold.
inline std::size_t whole_answers(const std::string& got) {
  std::size_t count = 0;
  for (std::size_t at = 0;;) {
    std::size_t head_end = got.find("\r\n\r\n", at);
    if (head_end == std::string::npos) return count;
    std::size_t length_at = got.find("Content-Length: ", at);
    if (length_at == std::string::npos || length_at > head_end) return count;
    std::size_t length = std::stoul(got.substr(length_at + 16, 12));
    if (got.size() < head_end + 4 + length) return count;
    at = head_end + 4 + length;
    ++count;
  }
}

}  // namespace halcyra::testing
