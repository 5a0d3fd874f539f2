// The SQL and Redis node family (SQLite files, MySQL, PostgreSQL and Redis servers).
#pragma once

#include <optional>

#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

// The nodes of the family; none for a kind it does not carry.
std::optional<RpaNodeOutput> rpa_sql_nodes(RpaExecutionContext& context, const RpaNode& node);

}  // namespace halcyra::rpa
