#include "log_file_reader/fs_ops.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "app/errors.hpp"
#include "util/text.hpp"
#include "zulk_fs/util.hpp"

namespace halcyra::log_file_reader {

bool read_log_file_text(const std::string& path, std::string& text, std::string& error) {
  std::string bytes;
  if (int e = zulk_fs::read_whole_file(path, bytes)) {
    error = zulk_fs::os_text_errno(e);
    return false;
  }
  text = util::is_valid_utf8(bytes) ? std::move(bytes) : util::to_valid_utf8(bytes);
  return true;
}

LogReadResult read_log_page(const std::string& path, const std::optional<ReadLogOptions>& options) {
  LogReadResult r;
  std::int64_t start = 0, limit = 1000;
  if (options) {
    if (options->start_line && *options->start_line > 0) start = *options->start_line;
    if (options->max_lines) limit = std::max<std::int64_t>(1, *options->max_lines);
  }
  r.start_line = static_cast<std::uint64_t>(start);
  std::string text, error;
  if (!read_log_file_text(path, text, error)) {
    r.error = std::move(error);
    return r;
  }
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (true) {
    std::size_t newline = rest.find('\n');
    lines.push_back(rest.substr(0, newline));
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  auto total = static_cast<std::uint64_t>(lines.size());
  auto first = static_cast<std::uint64_t>(start);
  std::uint64_t end = first > total || static_cast<std::uint64_t>(limit) >= total - std::min(first, total)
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
  if (::stat(path.c_str(), &st) != 0) throw app::CommandError("文件不存在");
  if (int e = zulk_fs::write_whole_file(path, "")) throw app::CommandError(zulk_fs::os_text_errno(e));
}

}  // namespace halcyra::log_file_reader
