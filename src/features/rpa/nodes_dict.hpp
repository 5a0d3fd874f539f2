// The dictionary family: creating, reading, changing, merging and inverting JSON objects, the
// key test as a branch, and paths into nested values ("a[0].b", negative indexes from the end).
#pragma once

#include <string_view>

#include "json/json.hpp"
#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

RpaNodeOutput rpa_dict_nodes(RpaExecutionContext& context, const RpaNode& node);

// The value a path designates inside value; null where a key or index is missing.
json::Json rpa_dict_path_value(const json::Json& value, std::string_view path);
// Every entry of source inserted into target in source's order (existing keys keep their place).
void json_map_extend(json::Json& target, const json::Json& source);

}  // namespace halcyra::rpa
