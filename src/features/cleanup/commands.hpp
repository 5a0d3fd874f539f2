// The disk cleanup's commands: scanning, browsing the result, marks, removal, git probes,
// export and the elevated restart.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::cleanup {

void register_cleanup_commands(ipc::CommandTable& table);

// What the elevated restart runs: after a short pause, pkexec with this program and its data
// folder (--data-dir), which pkexec's fresh environment would not lead it to.
std::vector<std::string> elevated_restart_argv(const std::string& pkexec,
                                               const std::string& program,
                                               const std::filesystem::path& data_dir);

}  // namespace halcyra::cleanup
