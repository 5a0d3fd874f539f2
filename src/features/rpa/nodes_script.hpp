// Script, command and external tool nodes (python3, sh, sqlcmd, sqlplus, a DrissionPage
// service, mitmdump).
#pragma once

#include <optional>

#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

// The nodes of the script and external tool families; none for a kind they do not carry.
std::optional<RpaNodeOutput> rpa_script_nodes(RpaExecutionContext& context, const RpaNode& node);

}  // namespace halcyra::rpa
