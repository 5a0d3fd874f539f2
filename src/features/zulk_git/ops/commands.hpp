// The nineteen quick git commands (zulkGitIsRepo … zulkGitShow).
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::zulk_git::ops {

void register_zulk_git_ops_commands(ipc::CommandTable& table);

}  // namespace halcyra::zulk_git::ops
