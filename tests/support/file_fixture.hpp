// Fixture files for the tests of features that work on files (explorer, search, log viewer,
// .gitignore generator): writing and reading them, and running a check as an unprivileged
// user, so permission errors show even when the tests run as root.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace halcyra::testing {

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);
// The names in a folder, hidden ones included, in order.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// Runs body as the user "nobody" in a child process when this process is root (else in
// place) and answers the text body answered.
std::string run_unprivileged(const std::function<std::string()>& body);

// Runs body in a child process and answers the text it answered, so the body may change
// process limits without touching the test process.
std::string run_in_child(const std::function<std::string()>& body);

// Runs body in a forked child (a throw ends it with status 2) and answers whether the child was
// killed by SIGKILL: the harness of the tests that kill a writer at a chosen step.
bool killed_in_child(const std::function<void()>& body);

// The size of the unnamed new file (a replacement's content before it has a name) that the
// process holds open in the folder; -1 when it holds none. Found through /proc/PID/fd, whose
// link for such a file reads "FOLDER/#NUMBER (deleted)".
long long unnamed_file_size(const std::filesystem::path& folder, int pid);

// Makes the folder (a fresh temporary one) and everything below it usable by any user.
void open_up(const std::filesystem::path& folder);

}  // namespace halcyra::testing
