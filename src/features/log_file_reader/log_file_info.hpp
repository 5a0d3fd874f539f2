// Facts about a log file the front end opens (log_open, log_get_stats).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/record.hpp"

namespace halcyra::log_file_reader {

struct LogFileInfo {
  std::string path;  // exactly as the front end passed it
  std::string name;
  std::int64_t size = 0;
  std::string modified_time;  // RFC 3339 UTC, three fraction digits, "Z"
  std::string encoding = "utf8";
};

// The last normal component of the path, trailing separators and "." components ignored;
// "unknown" when the path ends in "..", is a bare root or empty, or that component is not
// valid UTF-8.
std::string log_file_name(std::string_view path);

// Reads the file's metadata (following links). Throws util::Error "文件不存在" when the
// metadata cannot be read.
LogFileInfo read_log_file_info(const std::string& file_path);

}  // namespace halcyra::log_file_reader

HALCYRA_RECORD(halcyra::log_file_reader::LogFileInfo, "LogFileInfo", field("path", &T::path),
               field("name", &T::name), field("size", &T::size),
               field("modifiedTime", &T::modified_time), field("encoding", &T::encoding));
