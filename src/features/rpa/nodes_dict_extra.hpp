// The dictionary transformations: flattening to dotted keys, sorting into key/value records,
// a small query path, filtering by condition or keys, mapping values and copying.
#pragma once

#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

RpaNodeOutput rpa_dict_extra_nodes(RpaExecutionContext& context, const RpaNode& node);

}  // namespace halcyra::rpa
