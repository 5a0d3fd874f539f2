// The shortest decimal digits of a double, for the writer.
//
// Results must carry the digits the framework's float writer chose: the fewest significant
// digits that read back to the same double, the closest such number when several have that
// length, ties to an even last digit. std::to_chars gives the same digits but costs several
// times more, and a large result has many floats.
#pragma once

#include <cstdint>

namespace halcyra::json::detail {

struct DecimalDigits {
  std::uint64_t significand;  // no trailing zeros (1 for a power of ten)
  int exponent;               // value = significand * 10^exponent
};

// For finite values greater than zero; the sign is the caller's.
DecimalDigits shortest_digits(double value);

}  // namespace halcyra::json::detail
