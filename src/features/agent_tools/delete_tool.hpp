// The DeleteFile tool: deletes one file (never a folder). A link is removed itself, never the
// file it names. With a project path the file must lie inside the project (a link: both its
// own place and what it names); without one an absolute path is deleted wherever it is.
#pragma once

#include <optional>
#include <string>

#include "json/record.hpp"

namespace halcyra::agent_tools {

struct AgentDeleteFileResult {
  bool success = false;
  std::string data;
  std::string message;
};

AgentDeleteFileResult delete_agent_file(const std::string& file_path,
                                        const std::optional<std::string>& project_path);

}  // namespace halcyra::agent_tools

HALCYRA_RECORD(halcyra::agent_tools::AgentDeleteFileResult, "AgentDeleteFileResult",
               field("success", &T::success), field("data", &T::data),
               field("message", &T::message));
