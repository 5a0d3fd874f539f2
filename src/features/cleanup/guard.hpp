// Path identity (which volume, which file) and the removal guard that every marked path
// passes before anything is removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace halcyra::cleanup {

struct PathIdentity {
  std::uint64_t allocated = 0;  // bytes allocated on disk
  std::uint64_t volumeSerial = 0;  // the device number
  std::uint64_t linkCount = 0;
  std::uint64_t fileIndex = 0;  // the inode number
};

// The identity of the path itself, a final link not followed; none when it cannot be read.
// A one-slot memo per thread answers a repeated question without touching the disk.
std::optional<PathIdentity> path_file_identity(const std::string& path);

// The path in the form the guard compares: a link keeps its own place (canonical parent
// joined with its name), anything else its canonical form, or the path unchanged.
std::string normalise_guard_path(const std::string& path);

// The profile folders: "/home" and the folder that holds the user's home.
bool is_profile_folder_or_profile(const std::string& normalised,
                                  const std::optional<std::string>& home);

// Accepted (none) or the refusal text.
std::optional<std::string> guard_system_paths(const std::string& target, const std::string& root,
                                              const std::optional<std::string>& home);

}  // namespace halcyra::cleanup
