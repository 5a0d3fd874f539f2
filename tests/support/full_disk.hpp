// A full disk for a test: a child process with a private mount namespace in which a folder is
// a small tmpfs of its own, which the body may fill. Needs root (or the rights to make a mount
// namespace); where the machine cannot, the answer says so and the test skips.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace halcyra::testing {

// What run_on_own_tmpfs answers, followed by the reason, when no tmpfs could be mounted.
inline constexpr const char* kNoPrivateMount = "cannot mount a private tmpfs here: ";

// Runs body in a child process in which folder (an existing, empty folder) is a fresh tmpfs of
// the given size ("8m"), seen by that child and the programs it starts only; answers the text
// body answered. The test process's own view of folder is untouched.
std::string run_on_own_tmpfs(const std::filesystem::path& folder, const std::string& size,
                             const std::function<std::string()>& body);

// Writes a filler file into the folder until its file system has no room left.
void fill_disk(const std::filesystem::path& folder);

}  // namespace halcyra::testing
