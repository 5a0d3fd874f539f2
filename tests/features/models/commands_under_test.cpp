// The commands these tests run: the models area's.
#include "features/models/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  models::register_models_commands(table);
}

}  // namespace halcyra::testing
