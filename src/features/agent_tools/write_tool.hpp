// The Write tool: creates a file or replaces its whole content, atomically and verified,
// under the file's write lock, and records the written text as the agent's view of the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "features/agent_tools/read_state.hpp"
#include "json/record.hpp"

namespace halcyra::agent_tools {

struct AgentWriteRequest {
  std::string file_path;
  std::string content;
  std::string project_path;
};

struct AgentWriteResult {
  bool success = false;
  std::string data;
  std::optional<std::string> message;
  std::optional<std::string> error;
  std::optional<std::string> details;
  std::optional<std::int64_t> error_code;
  std::optional<std::string> tool_type;
};

AgentWriteResult write_error_result(std::string error, std::string details);

// The target of a file path: absolute as given, else joined to the project. Throws util::Error.
std::filesystem::path resolve_write_path(const std::string& project_path,
                                         const std::string& file_path);
// Refuses a relative file path whose target leaves the project (after ".." and links of its
// folders are applied). Throws util::Error "无法访问目录: ..." or "文件路径超出项目范围".
// Answers the project's canonical root when the path is scoped by it (a relative path).
std::optional<std::filesystem::path> check_write_path_in_project(
    const std::string& project_path, const std::string& file_path,
    const std::filesystem::path& target);

// write_file_atomic (write_file_atomic_beneath the root when one is given), then the size
// (and below 1 MiB the content) read back. Throws util::Error.
void write_and_verify(const std::filesystem::path& path, const std::string& text,
                      const std::optional<std::filesystem::path>& root = std::nullopt);

AgentWriteResult write_tool_core(ReadStateMap& states, FileWriteLocks& locks,
                                 const AgentWriteRequest& request);

}  // namespace halcyra::agent_tools

HALCYRA_RECORD(halcyra::agent_tools::AgentWriteRequest, "AgentWriteRequest",
               field("filePath", &T::file_path), field("content", &T::content),
               field("projectPath", &T::project_path));
HALCYRA_RECORD(halcyra::agent_tools::AgentWriteResult, "AgentWriteResult",
               field("success", &T::success), field("data", &T::data),
               field("message", &T::message), field("error", &T::error),
               field("details", &T::details), field("errorCode", &T::error_code),
               field("toolType", &T::tool_type));
