// Script, command and external tool nodes (python3, sh, sqlcmd, sqlplus, a DrissionPage
// service, mitmdump).
#pragma once

#include <filesystem>
#include <optional>

#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

// jsScript (nodes_js.cpp): the script in the JavaScript module, variables in and out.
RpaNodeOutput rpa_js_script_node(RpaExecutionContext& context, const RpaNode& node);

// The owner-only folder of the files sqlcmd and sqlplus read their queries from (a credential
// may stand in them): "rpa/tool-scripts" in the data folder.
std::filesystem::path rpa_tool_scripts_folder(const std::filesystem::path& data_dir);
// Removes what a back end killed mid-run left there, and the query files earlier builds left in
// the system's temporary folder. Every start runs it before any workflow can.
void rpa_clear_tool_scripts(const std::filesystem::path& data_dir);

// The nodes of the script and external tool families; none for a kind they do not carry.
std::optional<RpaNodeOutput> rpa_script_nodes(RpaExecutionContext& context, const RpaNode& node);

}  // namespace halcyra::rpa
