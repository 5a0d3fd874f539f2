// The fuzzy score of a path against a query for the file finder.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace halcyra::search {

// Higher is better; none when the query's characters do not all occur in order. A query
// with an upper-case letter matches case-sensitively (smart case).
std::optional<std::int32_t> file_name_score(std::string_view path, std::string_view query);

}  // namespace halcyra::search
