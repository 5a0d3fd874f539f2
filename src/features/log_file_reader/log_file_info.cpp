#include "features/log_file_reader/log_file_info.hpp"

#include <sys/stat.h>

#include "util/error.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halcyra::log_file_reader {

std::string log_file_name(std::string_view path) {
  // Walk the components as the path library does: empty ones (repeated or trailing "/") and
  // "." are no components, so "logs/app.log/" and "logs/app.log/." both name app.log.
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") last = component;
    start = end + 1;
  }
  if (last.empty() || last == ".." || !util::is_valid_utf8(last)) return "unknown";
  return std::string(last);
}

LogFileInfo read_log_file_info(const std::string& file_path) {
  struct stat metadata {};
  if (::stat(file_path.c_str(), &metadata) != 0) throw util::Error("文件不存在");

  LogFileInfo info;
  info.path = file_path;
  info.name = log_file_name(file_path);
  info.size = static_cast<std::int64_t>(metadata.st_size);
  std::int64_t modified =
      static_cast<std::int64_t>(metadata.st_mtim.tv_sec) * 1'000'000'000 + metadata.st_mtim.tv_nsec;
  info.modified_time = util::format_rfc3339_millis_z(modified);
  return info;
}

}  // namespace halcyra::log_file_reader
