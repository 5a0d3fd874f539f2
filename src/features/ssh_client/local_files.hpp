// The local pane's file operations: the home folder, and creating, removing and renaming
// local entries. Paths are used as received; roots are refused ("不能操作系统根目录").
#pragma once

#include <string>

namespace halcyra::ssh_client {

std::string local_home();
// Throws util::Error "不能操作系统根目录" for an empty or blank path, "/" or a bare root.
void local_path_guard(const std::string& path);
void local_mkdir(const std::string& path);
// Also refuses the home folder itself and relative paths; a folder goes with its contents,
// links are removed themselves and never followed.
void local_remove(const std::string& path);
void local_rename(const std::string& from, const std::string& to);

}  // namespace halcyra::ssh_client
