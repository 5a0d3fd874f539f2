// The commands these tests run: the language area's.
#include "features/i18n/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  i18n::register_i18n_commands(table);
}

}  // namespace halcyra::testing
