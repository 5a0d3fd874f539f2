// The extra math and statistics kinds: trigonometry, exponent, least common multiple,
// factorials, permutations and combinations, mode, percentiles, normalisation, z-scores and
// random series of four distributions.
#pragma once

#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

RpaNodeOutput rpa_math_extra_nodes(RpaExecutionContext& context, const RpaNode& node);

}  // namespace halcyra::rpa
