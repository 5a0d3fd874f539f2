#include "app/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <cerrno>

#include "platform/serve/connection_server.hpp"

namespace halcyra::app::log {

namespace {
std::mutex g_mutex;
std::FILE* g_file = nullptr;

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "INFO";
}
}  // namespace

void install_file_logger(const std::filesystem::path& file, bool truncate) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_file)
    throw std::logic_error(
        "attempted to set a logger after the logging system was already initialized");
  // Owner-only: the log names files, projects and commands. A log an older version left
  // readable by others is narrowed too.
  int fd = ::open(file.c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0)
    ::fchmod(fd, info.st_mode & 0700);
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
    int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), file.string());
  }
  g_file = f;
  // The servers' notes (connections refused for want of descriptors) go to the log too.
  platform::set_server_warning_sink([](std::string_view text) { write(Level::Warn, text); });
}

void uninstall_logger() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_file) std::fclose(g_file);
  g_file = nullptr;
}

bool logger_installed() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_file != nullptr;
}

std::string format_line(long long epoch_seconds, Level level, std::string_view message) {
  long long day_seconds = epoch_seconds % 86400;
  if (day_seconds < 0) day_seconds += 86400;
  char head[32];
  std::snprintf(head, sizeof head, "%02lld:%02lld:%02lld [%s] ", day_seconds / 3600,
                (day_seconds / 60) % 60, day_seconds % 60, level_name(level));
  std::string line(head);
  line.append(message);
  line += '\n';
  return line;
}

void write(Level level, std::string_view message) {
  if (level == Level::Debug) return;
  auto now = std::chrono::system_clock::now();
  long long seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string line = format_line(seconds, level, message);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_file) return;
  std::fwrite(line.data(), 1, line.size(), g_file);
  std::fflush(g_file);
}

}  // namespace halcyra::app::log
