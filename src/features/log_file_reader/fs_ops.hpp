// Reading, paging and emptying log files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "features/log_file_reader/parser.hpp"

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

// Reads the file a block at a time, never whole, and answers its number of lines: pieces cut
// at every "\n", the piece after the last one included (so an empty file is one empty line).
// The bytes of each line whose 0-based index `wanted` accepts are handed to visit with that
// index; the other lines are only counted, never held. The file is opened without blocking
// (util::open_regular_file): what is not a regular file (a named pipe, a device) is refused
// with "不是普通文件（命名管道）" and the like, a folder with the system's "Is a directory"
// text. Throws util::Error with the system's text.
std::uint64_t scan_log_lines(
    const std::string& path, const std::function<bool(std::uint64_t index)>& wanted,
    const std::function<void(std::uint64_t index, std::string_view line)>& visit);

// A page of lines: only the page's lines are kept and parsed; the rest is only counted.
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
