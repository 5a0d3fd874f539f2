// The commands these tests run: the voice clone area's, and the account's sign-in and sign-out.
#include "features/account/commands.hpp"
#include "features/voice_clone/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  voice_clone::register_voice_clone_commands(table);
  account::register_account_commands(table);
}

}  // namespace halcyra::testing
