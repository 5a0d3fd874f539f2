// The agent file-tool commands: agentReadFile, agentWrite, agentEdit, agentListDir,
// agentDeleteFile, agentGlob, agentGrep (each as blocking work, failures inside the
// result) and agentGlobCancel; the task commands agentTaskCreate, agentTaskUpdate, agentTaskGet,
// agentTaskList, agentTaskOutput and agentTaskStop (blocking work, one task lock); the agent
// workflow commands agentReadWorkflow, agentCreateWorkflow and agentEditWorkflow (synchronous).
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::agent_tools {

void register_agent_tools_commands(ipc::CommandTable& table);

}  // namespace halcyra::agent_tools
