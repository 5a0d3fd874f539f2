// The reader behind json::parse, and where its faults are placed.
#pragma once

#include <string_view>

#include "json/json.hpp"

namespace halcyra::json::detail {

// Reads one document; throws ParseError naming the first fault as the framework named it.
Json parse_document(std::string_view text, const ParseOptions& options);

}  // namespace halcyra::json::detail
