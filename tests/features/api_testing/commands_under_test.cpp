// The commands these tests run: the API testing area's.
#include "features/api_testing/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  api_testing::register_api_testing_commands(table);
}

}  // namespace halcyra::testing
