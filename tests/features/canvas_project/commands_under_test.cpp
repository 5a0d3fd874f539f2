// The commands these tests run: the canvas projects', and those of the conversation fixture's
// helpers.
#include "features/canvas_project/commands.hpp"
#include "tests/features/conversation/conversation_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  canvas_project::register_canvas_project_commands(table);
  conversation::testing::bind_fixture_commands(table);
}

}  // namespace halcyra::testing
