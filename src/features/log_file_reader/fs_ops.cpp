#include "features/log_file_reader/fs_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "util/files.hpp"
#include "util/files_open.hpp"
#include "util/text.hpp"

namespace halcyra::log_file_reader {

namespace {

constexpr std::size_t kBlock = 1 << 20;

// The line as text, invalid UTF-8 replaced.
std::string line_text(std::string_view line) {
  return util::is_valid_utf8(line) ? std::string(line) : util::to_valid_utf8(line);
}

}  // namespace

std::uint64_t scan_log_lines(
    const std::string& path, const std::function<bool(std::uint64_t index)>& wanted,
    const std::function<void(std::uint64_t index, std::string_view line)>& visit) {
  // A named pipe, a socket or a device is refused at once (the file layer's one open).
  util::UniqueFd file = util::open_regular_file(path, O_RDONLY);
  std::unique_ptr<char[]> block(new char[kBlock]);
  std::uint64_t index = 0;
  bool keep = wanted(0);
  std::string pending;  // the start of a kept line begun in an earlier block
  while (true) {
    ssize_t n = ::read(file.get(), block.get(), kBlock);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw util::FileError(errno);
    }
    if (n == 0) break;
    const char* at = block.get();
    const char* end = at + n;
    while (at < end) {
      const char* feed = static_cast<const char*>(std::memchr(at, '\n', end - at));
      if (!feed) {
        if (keep) pending.append(at, end);
        break;
      }
      if (keep) {
        if (pending.empty()) {
          visit(index, std::string_view(at, static_cast<std::size_t>(feed - at)));
        } else {
          pending.append(at, feed);
          visit(index, pending);
          pending.clear();
        }
      }
      ++index;
      keep = wanted(index);
      at = feed + 1;
    }
  }
  if (keep) visit(index, pending);
  return index + 1;
}

LogReadResult read_log_page(const std::string& path, const std::optional<ReadLogOptions>& options) {
  LogReadResult r;
  std::int64_t start = 0, limit = 1000;
  if (options) {
    if (options->start_line && *options->start_line > 0) start = *options->start_line;
    if (options->max_lines) limit = std::max<std::int64_t>(1, *options->max_lines);
  }
  r.start_line = static_cast<std::uint64_t>(start);
  const auto first = static_cast<std::uint64_t>(start);
  const std::uint64_t past_page = first + static_cast<std::uint64_t>(limit) < first
                                      ? UINT64_MAX
                                      : first + static_cast<std::uint64_t>(limit);
  std::uint64_t total = 0;
  std::vector<LogEntry> entries;
  try {
    total = scan_log_lines(
        path, [&](std::uint64_t i) { return i >= first && i < past_page; },
        [&](std::uint64_t i, std::string_view line) {
          if (auto entry = parse_log_line(line_text(line), i + 1))
            entries.push_back(std::move(*entry));
        });
  } catch (const util::Error& e) {
    r.error = e.what();
    return r;
  }
  r.success = true;
  r.entries = std::move(entries);
  r.total_lines = total;
  // A start beyond the last line answers no entries, with endLine = totalLines.
  r.end_line = std::min(past_page, total);
  return r;
}

void clear_log_file(const std::string& path) {
  struct stat st {};
  if (::stat(util::system_path(path), &st) != 0) throw util::Error("文件不存在");
  if (!S_ISREG(st.st_mode)) throw util::NotRegularFileError(st.st_mode);
  util::write_file(path, "");
}

}  // namespace halcyra::log_file_reader
