// The log viewer's commands: file facts, paging, emptying and tailing.
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::log_file_reader {

void register_log_file_reader_commands(ipc::CommandTable& table);

}  // namespace halcyra::log_file_reader
