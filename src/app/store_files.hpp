// The data folder's store files (the JSON documents beside the database): one that cannot be
// read is set aside before anything replaces it, and the temporaries that interrupted atomic
// replacements left behind are swept at start.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

namespace halcyra::app {

// Renames the store file to "NAME.damaged-<UTC time>" beside it ("-2", "-3"… after the time
// when that name is taken; an earlier copy is never replaced) and logs a warning naming the
// copy; answers the copy's path. The caller then reads the store as empty or as its defaults,
// and its next write makes a new file. Throws util::FileError when the file cannot be moved:
// the caller must then not write over it.
std::filesystem::path set_aside_damaged_store(const std::filesystem::path& file);

// Removes, anywhere below the folder (links not followed), the temporary files of atomic
// replacements (util::is_replacement_temporary) last changed at least min_age ago: a younger
// one may belong to a write still running in another process. Logs how many went; failures
// are skipped. Answers the count.
std::size_t sweep_interrupted_replacements(const std::filesystem::path& folder,
                                           std::chrono::seconds min_age = std::chrono::minutes(1));

}  // namespace halcyra::app
