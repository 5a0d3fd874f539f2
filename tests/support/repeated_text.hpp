// Large JSON texts for the tests of readers and budgets: many copies of one element.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halcyra::testing {

// `count` copies of `item` joined by commas, inside `open` and `close`.
inline std::string repeated(std::string_view open, std::string_view item, std::size_t count,
                            std::string_view close) {
  std::string text(open);
  text.reserve(open.size() + count * (item.size() + 1) + close.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ',';
    text += item;
  }
  text += close;
  return text;
}

}  // namespace halcyra::testing
