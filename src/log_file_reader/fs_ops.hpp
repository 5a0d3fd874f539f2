// Reading, paging and emptying log files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "log_file_reader/parser.hpp"

namespace halcyra::log_file_reader {

struct ReadLogOptions {
  std::optional<std::int64_t> start_line;
  std::optional<std::int64_t> max_lines;
  std::optional<std::string> encoding;  // accepted, ignored: files are read as UTF-8
};

struct LogReadResult {
  bool success = false;
  std::optional<std::vector<LogEntry>> entries;
  std::optional<std::uint64_t> total_lines;
  std::uint64_t start_line = 0;
  std::optional<std::uint64_t> end_line;
  std::optional<std::string> error;
};

// The whole file as text (invalid UTF-8 replaced). Throws util::Error with the system's text.
std::string read_log_file_text(const std::string& path);

LogReadResult read_log_page(const std::string& path, const std::optional<ReadLogOptions>& options);

// Empties an existing file; throws util::Error with "文件不存在" or the system's text.
void clear_log_file(const std::string& path);

}  // namespace halcyra::log_file_reader

HALCYRA_RECORD(halcyra::log_file_reader::ReadLogOptions, "ReadLogOptions",
               field("startLine", &T::start_line, kDefault),
               field("maxLines", &T::max_lines, kDefault),
               field("encoding", &T::encoding, kDefault));

HALCYRA_RECORD(halcyra::log_file_reader::LogReadResult, "LogReadResult",
               field("success", &T::success), field("entries", &T::entries),
               field("totalLines", &T::total_lines), field("startLine", &T::start_line),
               field("endLine", &T::end_line), field("error", &T::error));
