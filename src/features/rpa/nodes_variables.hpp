// The variable family: setting, incrementing and converting variables, JSON text both ways and
// random numbers. The clock and calendar kinds of the same list answer that they are not built.
#pragma once

#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

RpaNodeOutput rpa_variable_nodes(RpaExecutionContext& context, const RpaNode& node);

}  // namespace halcyra::rpa
