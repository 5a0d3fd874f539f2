// What a start asks of the containment of contained children before any child is started: the
// data folder it is the back end of, and the end of what dead back ends left running.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace halcyra::platform {

// Names the data folder this process is the back end of, before its first contained child:
// its cgroups carry it, so that a later start tells what a dead back end of its own folder left
// from another folder's.
void set_containment_folder(const std::filesystem::path& data_dir);
// At a start, before anything reads the files that a dead back end's programs may still be
// writing: ends what back ends no longer running left in their cgroups (a git among it let
// finish first, within a bound, then SIGTERM and a grace; one that another data folder's dead
// back end left goes on). Answers a line for the log for each end. Once a process; cheap when
// nothing was left. The containment itself is made at the first contained child.
std::vector<std::string> end_what_dead_back_ends_left();

}  // namespace halcyra::platform
