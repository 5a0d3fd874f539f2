// The commands these tests run: the log reader's.
#include "features/log_file_reader/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  log_file_reader::register_log_file_reader_commands(table);
}

}  // namespace halcyra::testing
