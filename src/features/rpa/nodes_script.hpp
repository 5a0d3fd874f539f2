// Script, command and external tool nodes (python3, sh, sqlcmd, sqlplus, a DrissionPage
// service, mitmdump).
#pragma once

#include <optional>

#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

// jsScript (nodes_js.cpp): the script in the JavaScript module, variables in and out.
RpaNodeOutput rpa_js_script_node(RpaExecutionContext& context, const RpaNode& node);

// The nodes of the script and external tool families; none for a kind they do not carry.
std::optional<RpaNodeOutput> rpa_script_nodes(RpaExecutionContext& context, const RpaNode& node);

}  // namespace halcyra::rpa
