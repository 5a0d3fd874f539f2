// The variable family: setting, incrementing and converting variables, JSON text both ways and
// random numbers; the clock and calendar kinds are in nodes_time.
#pragma once

#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

RpaNodeOutput rpa_variable_nodes(RpaExecutionContext& context, const RpaNode& node);

}  // namespace halcyra::rpa
