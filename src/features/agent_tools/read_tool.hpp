// The Read tool: one file's content for the model. Text files as a window of lines (binary
// formats and device paths refused, answers held to the token budget), notebooks as a cell
// list, images and PDFs as base64. Every successful read is recorded in the read-state map.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "features/agent_tools/read_state.hpp"
#include "json/record.hpp"

namespace halcyra::agent_tools {

struct ReadFileResult {
  bool success = false;
  std::string kind = "error";  // "text", "image", "pdf", "notebook" or "error"
  std::string data;
  std::string message;
  std::optional<std::string> file_path;
  std::optional<std::string> original_content;
  std::optional<std::string> encoding;
  std::optional<std::int64_t> mtime_ms;
  std::optional<std::int64_t> size;
  std::optional<std::string> base64;
  std::optional<std::string> media_type;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> start_line;
  std::optional<std::int64_t> num_lines;
  std::optional<std::int64_t> total_lines;
  std::optional<std::string> page_range;
  std::optional<std::string> notebook_cells_json;
};

ReadFileResult read_result_error(std::string message);

// The Read work; never throws for a tool failure (it becomes the error result).
ReadFileResult agent_read_file(ReadStateMap& states, const std::string& file_path,
                               std::optional<std::int64_t> offset,
                               std::optional<std::int64_t> limit,
                               const std::optional<std::string>& pages);

}  // namespace halcyra::agent_tools

HALCYRA_RECORD(halcyra::agent_tools::ReadFileResult, "ReadFileResult",
               field("success", &T::success), field("kind", &T::kind), field("data", &T::data),
               field("message", &T::message), field("filePath", &T::file_path),
               field("originalContent", &T::original_content),
               field("encoding", &T::encoding), field("mtimeMs", &T::mtime_ms),
               field("size", &T::size), field("base64", &T::base64),
               field("mediaType", &T::media_type), field("width", &T::width),
               field("height", &T::height), field("startLine", &T::start_line),
               field("numLines", &T::num_lines), field("totalLines", &T::total_lines),
               field("pageRange", &T::page_range),
               field("notebookCellsJson", &T::notebook_cells_json));
