// Test helpers for commands: an application over a fresh data folder with the main database
// and the test program's command table, and command invocation as the front end does it.
// Tests below the command layer use support/core_support.hpp.
#pragma once

#include "ipc/command_table.hpp"
#include "tests/support/area_app.hpp"

namespace halcyra::testing {

using InvokeResult = AreaResult;

// The commands a test program runs through TestApp. Each program on halcyra_testing_commands
// defines it once (its commands_under_test.cpp): its area's commands and those of the areas its
// tests call. halcyra_testing_ipc defines it for the tests that cross the whole program: every
// command, as the process binds them.
void bind_commands_under_test(ipc::CommandTable& table);

// A fresh data folder with an application over it: the managed state, the window "main",
// the main database opened (unless with_database is false) and the commands under test, bound
// once for the program.
class TestApp : public AreaApp {
 public:
  explicit TestApp(bool with_database = true);
  ~TestApp();
};

}  // namespace halcyra::testing
