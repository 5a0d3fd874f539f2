// The commands these tests run: the search area's.
#include "features/search/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  search::register_search_commands(table);
}

}  // namespace halcyra::testing
