// The commands these tests run: the store's.
#include "features/store/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  store::register_store_commands(table);
}

}  // namespace halcyra::testing
