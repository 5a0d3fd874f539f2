// The commands these tests run: the note folders'.
#include "features/note_fs/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  note_fs::register_note_fs_commands(table);
}

}  // namespace halcyra::testing
