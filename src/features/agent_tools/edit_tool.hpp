// The Edit tool: replaces an exact piece of a file's text (or creates a file), only after the
// agent has seen the file and only while it is unchanged since. The answer carries the whole
// text before and after, which the chat store keeps to undo and redo the agent's edits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "features/agent_tools/read_state.hpp"
#include "json/record.hpp"

namespace halcyra::agent_tools {

struct AgentEditRequest {
  std::string project_path;
  std::string file_path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
};

struct AgentEditResult {
  std::string normalized_path;
  std::int64_t replacement_count = 0;
  std::string original_content;
  std::string modified_content;
  std::int64_t mtime_ms = 0;
  std::int64_t size = 0;
};

struct AgentEditResponse {
  bool success = false;
  std::string message;
  std::optional<AgentEditResult> data;
};

AgentEditResponse edit_failure(std::string message);

// Trailing white space removed from every line, unless the path names Markdown (.md, .mdx).
std::string strip_trailing_whitespace_unless_markdown(const std::string& path_text,
                                                      const std::string& text);

AgentEditResponse agent_edit_core(ReadStateMap& states, FileWriteLocks& locks,
                                  const AgentEditRequest& request);

}  // namespace halcyra::agent_tools

HALCYRA_RECORD(halcyra::agent_tools::AgentEditRequest, "AgentEditRequest",
               field("projectPath", &T::project_path), field("filePath", &T::file_path),
               field("oldString", &T::old_string), field("newString", &T::new_string),
               field("replaceAll", &T::replace_all));
HALCYRA_RECORD(halcyra::agent_tools::AgentEditResult, "AgentEditResult",
               field("normalizedPath", &T::normalized_path),
               field("replacementCount", &T::replacement_count),
               field("originalContent", &T::original_content),
               field("modifiedContent", &T::modified_content), field("mtimeMs", &T::mtime_ms),
               field("size", &T::size));
HALCYRA_RECORD(halcyra::agent_tools::AgentEditResponse, "AgentEditResponse",
               field("success", &T::success), field("message", &T::message),
               field("data", &T::data));
