// What the pieces of the child-process runner (child_process.hpp) share: the pidfd a reader or
// the reaper waits on, and what starting a contained child asks of the process-tree code.
// Starting a child and its handle are in child_process.cpp, the reaper in child_reaper.cpp,
// process trees in child_tree.cpp, and the readers of a child's output in child_output.cpp.
#pragma once

#include <sys/types.h>

#include <string>

namespace halcyra::platform {

// A descriptor that becomes readable when the process ends; -1 where the system has none.
int open_pidfd(pid_t pid);

// Reaps what was orphaned below a child and handed to this process, once it has ended.
void reap_adopted_orphans();
// Makes this process the subreaper of its descendants (once).
void become_subreaper();
// A new mark for a contained child's tree, unique within the program.
std::string new_tree_mark();

}  // namespace halcyra::platform
