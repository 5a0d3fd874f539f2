// The commands these tests run: the database client's.
#include "features/db_client/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  db_client::register_db_client_commands(table);
}

}  // namespace halcyra::testing
