// The commands these tests run: the library's.
#include "features/library/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  library::register_library_commands(table);
}

}  // namespace halcyra::testing
