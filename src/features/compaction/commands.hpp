#pragma once

#include "ipc/command_table.hpp"

namespace halcyra::compaction {

// The compaction commands: compaction records, tool-batch summaries and their marking, the
// state query, the compaction transaction and the prepare-turn command that compacts nothing.
void register_compaction_commands(ipc::CommandTable& table);

}  // namespace halcyra::compaction
