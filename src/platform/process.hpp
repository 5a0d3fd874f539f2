// Running other programs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halcyra::platform {

// The program's full path when an executable of that name is on PATH.
std::optional<std::filesystem::path> find_on_path(const std::string& program);

struct CaptureResult {
  int exit_code = -1;  // -1 when the program could not be started or was killed
  std::string stdout_text;
  std::string stderr_text;
};

// Runs argv[0] (looked up on PATH) with the arguments, no shell, and collects both outputs.
CaptureResult run_capture(const std::vector<std::string>& argv);

// The running program's own path.
std::filesystem::path current_executable();

}  // namespace halcyra::platform
