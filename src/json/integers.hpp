// Whole numbers out of parsed JSON values.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "json/json.hpp"

namespace halcyra::json {

// The value of a JSON integer that fits a signed 64-bit integer; none for anything else (a
// fraction, a text, an unsigned value past the signed range).
inline std::optional<std::int64_t> integer_as_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace halcyra::json
