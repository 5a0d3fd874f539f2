// Line and column in a JSON text, counted the way every error of the JSON layer counts them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace halcyra::json {

// The line is one more than the line feeds before the offset, the column the number of bytes
// between the last of those line feeds and the offset. A fault found on a byte already read
// points just past it (its 1-based column); one found by looking ahead points at the byte
// looked at.
inline std::pair<std::size_t, std::size_t> text_line_column(std::string_view text,
                                                            std::size_t index) {
  index = std::min(index, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, index - line_start};
}

// " at line L column C", as error texts end.
inline std::string position_suffix(std::size_t line, std::size_t column) {
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace halcyra::json
