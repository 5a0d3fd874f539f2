#include "log_file_reader/fs_ops.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::log_file_reader {

std::string read_log_file_text(const std::string& path) {
  std::string bytes = util::read_file(path);
  return util::is_valid_utf8(bytes) ? bytes : util::to_valid_utf8(bytes);
}

LogReadResult read_log_page(const std::string& path, const std::optional<ReadLogOptions>& options) {
  LogReadResult r;
  std::int64_t start = 0, limit = 1000;
  if (options) {
    if (options->start_line && *options->start_line > 0) start = *options->start_line;
    if (options->max_lines) limit = std::max<std::int64_t>(1, *options->max_lines);
  }
  r.start_line = static_cast<std::uint64_t>(start);
  std::string text;
  try {
    text = read_log_file_text(path);
  } catch (const util::Error& e) {
    r.error = e.what();
    return r;
  }
  std::vector<std::string_view> lines = util::split(text, '\n');
  auto total = static_cast<std::uint64_t>(lines.size());
  auto first = static_cast<std::uint64_t>(start);
  std::uint64_t end =
      first > total || static_cast<std::uint64_t>(limit) >= total - std::min(first, total)
          ? total
          : first + static_cast<std::uint64_t>(limit);
  std::vector<LogEntry> entries;
  for (std::uint64_t i = first; i < end; ++i)
    if (auto entry = parse_log_line(lines[i], i + 1)) entries.push_back(std::move(*entry));
  r.success = true;
  r.entries = std::move(entries);
  r.total_lines = total;
  // A start beyond the last line answers no entries, with endLine = totalLines.
  r.end_line = end;
  return r;
}

void clear_log_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw util::Error("文件不存在");
  util::write_file(path, "");
}

}  // namespace halcyra::log_file_reader
