// No commands under test: for programs that use TestApp for its application and main database.
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable&) {}

}  // namespace halcyra::testing
