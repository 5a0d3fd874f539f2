// `ferrowind commands NAME`: what one command reads, printed from its declared arguments (the
// declaration the table reads them by), or the nearest names when there is no such command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ipc/command_table.hpp"

namespace halcyra::program {

// The command's line ("NAME\tsync|async\tbound|unbound") and, below it, one line per key and
// member: two blanks per level, then KEY, "required" or "optional", the JSON type and, where
// there is one, a detail (i32, a record's name), separated by tabs. An array's elements are
// the member "[]", a map's values "{}". Every bound command of the shipped table declares its
// arguments (CommandTable::require_declared).
std::string command_description(const ipc::CommandEntry& entry);

// The names nearest to a mistyped one: those that begin with it (the shortest first), then
// those holding its words in its order (zulkGitDiff: zulkGitFileDiff); else those the fewest
// letter edits away (at most a third of its length, two at least), else those that hold it;
// five at most.
std::vector<std::string_view> nearest_command_names(const ipc::CommandTable& table,
                                                    std::string_view name);

// Prints the description (exit 0), or "command NAME not found" with the nearest names on
// standard error (exit 1).
int describe_command(const ipc::CommandTable& table, std::string_view name);

}  // namespace halcyra::program
