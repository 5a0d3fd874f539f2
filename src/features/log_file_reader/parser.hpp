// Parsing one log line: its time stamp and its severity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"

namespace halcyra::log_file_reader {

struct LogEntry {
  std::uint64_t line_number = 0;
  std::optional<std::string> timestamp;  // RFC 3339 with three fraction digits
  std::optional<std::string> level;      // "ERROR", "WARN", "INFO" or "DEBUG"
  std::string message;                   // the line trimmed
  std::string raw;                       // the line as cut from the file
};

// None for a blank line.
std::optional<LogEntry> parse_log_line(std::string_view line, std::uint64_t line_number);

// The first recognised time stamp of the text, rewritten; none when there is none.
std::optional<std::string> parse_log_timestamp(std::string_view text);

}  // namespace halcyra::log_file_reader

HALCYRA_RECORD(halcyra::log_file_reader::LogEntry, "LogEntry", field("lineNumber", &T::line_number),
               field("timestamp", &T::timestamp), field("level", &T::level),
               field("message", &T::message), field("raw", &T::raw));
