// The commands these tests run: the plan records' and the requirements they hang on, and those of
// the conversation fixture's helpers.
#include "features/plane/commands.hpp"
#include "features/requirement/commands.hpp"
#include "tests/features/conversation/conversation_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  plane::register_plane_commands(table);
  requirement::register_requirement_commands(table);
  conversation::testing::bind_fixture_commands(table);
}

}  // namespace halcyra::testing
