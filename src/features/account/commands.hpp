// The account commands (access token, login address, pending login, token refresh) and the
// account's start-up: the local callback listener and the handler of deep links.
#pragma once

namespace halcyra::app {
class StartupSteps;
}
namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::account {

void register_account_commands(ipc::CommandTable& table);
void register_account_startup(app::StartupSteps& steps);

}  // namespace halcyra::account
