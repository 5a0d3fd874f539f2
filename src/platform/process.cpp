#include "platform/process.hpp"

#include "platform/child_process.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace halcyra::platform {

std::optional<std::filesystem::path> find_on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) == 0) return std::filesystem::path(program);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::filesystem::path candidate = std::filesystem::path(dir) / program;
    std::error_code ec;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate, ec))
      return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

CaptureResult run_capture(const std::vector<std::string>& argv) {
  CaptureResult result;
  if (argv.empty()) return result;
  if (!find_on_path(argv[0])) {
    result.stderr_text = "program not found: " + argv[0];
    return result;
  }
  ChildOptions options;
  options.argv = argv;
  options.group = ChildOptions::Group::Inherit;
  try {
    ChildResult run = run_child_to_end(std::move(options), std::nullopt);
    result.exit_code = run.exit_code;
    result.stdout_text = std::move(run.stdout_bytes);
    result.stderr_text = std::move(run.stderr_bytes);
  } catch (const std::system_error& e) {
    result.stderr_text = "failed to start " + argv[0] + ": " + e.what();
  }
  return result;
}

std::filesystem::path current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("ferrowind") : path;
}

}  // namespace halcyra::platform
