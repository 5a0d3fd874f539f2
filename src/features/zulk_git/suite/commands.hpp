// The git commands this module answers itself: overview, capabilities, configuration, the
// working tree, history, stash and worktrees, and the reference and remote families.
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::zulk_git::suite {

void register_zulk_git_suite_commands(ipc::CommandTable& table);
// Branches, tags, remotes, fetch/pull/push, git-flow, submodules, subtrees and LFS
// (ref_commands.cpp); called by register_zulk_git_suite_commands.
void register_zulk_git_ref_commands(ipc::CommandTable& table);

}  // namespace halcyra::zulk_git::suite
