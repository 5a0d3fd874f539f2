// A small shell program written by a test: a stand-in for a program the back end runs, first
// on PATH or at the path a setting names. No project library needed.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace halcyra::testing {

// Writes `script` under a "#!/bin/sh" line to `path` (its folders made) and makes it executable.
inline void write_shell_program(const std::filesystem::path& path, const std::string& script) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << script;
  ::chmod(path.c_str(), 0755);
}

}  // namespace halcyra::testing
