// The readers behind the Read tool: text files as a window of lines (binary files refused,
// files over 10 MiB streamed line by line) and Jupyter notebooks as a list of cells.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "features/agent_tools/snapshot_text.hpp"
#include "json/json.hpp"

namespace halcyra::agent_tools {

inline constexpr std::uint64_t kStreamingReadBytes = 10485760;

struct TextReadOutcome {
  std::string content;                   // the selected lines joined by LF
  std::optional<std::string> full_text;  // the whole decoded text, for whole reads read at once
  std::optional<SnapshotText>
      raw_bytes;                         // the file's bytes as read, when keep_bytes asked for them
  bool raw_bytes_utf8 = false;           // raw_bytes were checked and are valid UTF-8
  std::int64_t start_line = 1;
  std::int64_t num_lines = 0;
  std::int64_t total_lines = 0;
  bool lossy = false;
};

// Throws util::Error "查询失败，失败原因: 文件读取失败: ..." or the binary refusal.
// keep_bytes: the file is read in one piece and its bytes kept in raw_bytes, its line feeds
// counted and its bytes checked for ASCII as each part is read (several parts at once, see
// read_file_snapshot_bytes), so a caller that needs the whole file as well (the edit snapshot)
// neither reads it a second time nor walks it again. A file read at
// once whose text is not valid UTF-8 leaves raw_bytes empty.
TextReadOutcome read_text_lines(const std::filesystem::path& path, std::uint64_t size,
                                std::optional<std::int64_t> start_line,
                                std::optional<std::int64_t> limit, bool keep_bytes = false);

struct NotebookCell {
  std::string cell_type;
  std::string source;
  std::string output;
};

struct NotebookRead {
  std::string raw_text;
  std::string cells_json;
  std::vector<NotebookCell> cells;
};

// Throws util::Error with the notebook refusals (read, JSON, cells, size, token budget).
NotebookRead read_notebook(const std::filesystem::path& path);

// A JSON value as notebook text: null empty, strings themselves, arrays concatenated, others
// compact JSON.
std::string json_value_text(const json::Json& value);

}  // namespace halcyra::agent_tools
