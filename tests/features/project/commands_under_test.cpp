// The commands these tests run: the projects', and those of the areas whose rows a project's
// removal takes with it, and those of the conversation fixture's helpers.
#include "features/canvas_project/commands.hpp"
#include "features/file_history/commands.hpp"
#include "features/operation_file/commands.hpp"
#include "features/project/commands.hpp"
#include "tests/features/conversation/conversation_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  project::register_project_commands(table);
  file_history::register_file_history_commands(table);
  operation_file::register_operation_file_commands(table);
  canvas_project::register_canvas_project_commands(table);
  conversation::testing::bind_fixture_commands(table);
}

}  // namespace halcyra::testing
