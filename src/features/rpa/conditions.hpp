// The one comparison of workflow conditions (condition, assert, while-loop, list filters):
// thirteen operators by exact name over two JSON values.
#pragma once

#include <string_view>

#include "json/json.hpp"

namespace halcyra::rpa {

// The answer, or util::Error with the user's message (unknown operator, no number, bad pattern).
bool rpa_compare_values(std::string_view op, const json::Json& left, const json::Json& right);

}  // namespace halcyra::rpa
