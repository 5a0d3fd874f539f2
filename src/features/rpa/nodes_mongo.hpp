// The MongoDB nodes (mongoFind, mongoInsert).
#pragma once

#include <optional>

#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

std::optional<RpaNodeOutput> rpa_mongo_nodes(RpaExecutionContext& context, const RpaNode& node);

}  // namespace halcyra::rpa
