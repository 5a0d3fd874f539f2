// The agent file-tool commands: agentReadFile, agentWrite, agentEdit, agentListDir,
// agentDeleteFile, agentGlob, agentGrep (each on the blocking pool, failures inside the
// result) and agentGlobCancel.
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::agent_tools {

void register_agent_tools_commands(ipc::CommandTable& table);

}  // namespace halcyra::agent_tools
