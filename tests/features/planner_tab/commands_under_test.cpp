// The commands these tests run: the planner tabs' and the requirements they hold, and those of the
// conversation fixture's helpers.
#include "features/planner_tab/commands.hpp"
#include "features/requirement/commands.hpp"
#include "tests/features/conversation/conversation_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  planner_tab::register_planner_tab_commands(table);
  requirement::register_requirement_commands(table);
  conversation::testing::bind_fixture_commands(table);
}

}  // namespace halcyra::testing
