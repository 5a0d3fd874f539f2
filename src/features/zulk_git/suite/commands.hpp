// The git commands this module answers itself: overview, capabilities, configuration.
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::zulk_git::suite {

void register_zulk_git_suite_commands(ipc::CommandTable& table);

}  // namespace halcyra::zulk_git::suite
