// The older copies of a save written in place (see util::AtomicReplacement): where they are
// kept and how one is made. Internal to the util layer.
#pragma once

#include <filesystem>
#include <string>

namespace halcyra::util {

// older_copies_folder(), made (0700) where it is missing. Throws FileError when it cannot be,
// or when it is not the process's own.
std::filesystem::path ready_older_copies_folder();

// Copies the open file's whole content (read from offset 0) into a new file of that folder,
// "NAME.older-<UTC time>-XXXXXXXX" (0600), flushed with the folder; answers its path. Throws
// FileError, with nothing of it left.
std::string keep_older_copy(int from, const std::filesystem::path& target);

}  // namespace halcyra::util
