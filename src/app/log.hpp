// The back end's one log file, "logs/ferrowind.log" under the data folder.
//
// Each record is one line: the UTC time of day "HH:MM:SS", a blank, the level in capitals
// between brackets, a blank and the message. Debug and trace records are dropped (the
// maximum level is info). Lines are written and flushed as they are logged, under one lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace halcyra::app::log {

enum class Level { Error, Warn, Info, Debug };

// Opens the log file; `truncate` empties an existing file (a fresh start of the back end),
// otherwise lines are appended. Throws std::system_error when the file cannot be opened,
// std::logic_error when a logger is installed already.
void install_file_logger(const std::filesystem::path& file, bool truncate);
// Closes the file; records logged afterwards are dropped (tests install a logger per app).
void uninstall_logger();
bool logger_installed();

void write(Level level, std::string_view message);
inline void error(std::string_view m) { write(Level::Error, m); }
inline void warn(std::string_view m) { write(Level::Warn, m); }
inline void info(std::string_view m) { write(Level::Info, m); }
inline void debug(std::string_view m) { write(Level::Debug, m); }

// "HH:MM:SS [LEVEL] message" for the given seconds since the epoch (UTC).
std::string format_line(long long epoch_seconds, Level level, std::string_view message);

}  // namespace halcyra::app::log
