#include "tests/support/test_support.hpp"

#include "db/database.hpp"

namespace halcyra::testing {
namespace {

// Bound once for the program, as the process binds its one table.
struct CommandsUnderTest {
  ipc::CommandTable table;
  CommandsUnderTest() { bind_commands_under_test(table); }
};

const ipc::CommandTable& commands_under_test() {
  static const CommandsUnderTest bound;
  return bound.table;
}

// Drops the database an earlier application published; the step returned opens and publishes
// the fresh folder's, as start-up does.
AreaApp::Prepare fresh_database(bool with_database) {
  db::testing::reset_database();
  return [with_database](const std::filesystem::path& dir) {
    if (with_database) db::init_database(dir.string());
  };
}

}  // namespace

TestApp::TestApp(bool with_database)
    : AreaApp(commands_under_test(), fresh_database(with_database)) {}

TestApp::~TestApp() {
  shutdown();
  db::testing::reset_database();
}

}  // namespace halcyra::testing
