#include "features/rpa/app_lookup.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <system_error>

#include "platform/process/child_process.hpp"
#include "platform/desktop/window_close.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::rpa {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotFound = "没有找到应用";
constexpr std::size_t kLongestPath = 4000;

// The value of a desktop entry key with the string escapes undone (\s \n \t \r \\).
std::string unescape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    char c = value[++i];
    out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
  }
  return out;
}

// The command line of an Exec value split into arguments: blanks separate them, double quotes
// group, and inside quotes a backslash keeps the next character.
std::vector<std::string> exec_arguments(std::string_view exec) {
  std::vector<std::string> args;
  std::string current;
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (quoted) {
      if (c == '\\' && i + 1 < exec.size())
        current += exec[++i];
      else if (c == '"')
        quoted = false;
      else
        current += c;
    } else if (c == '"') {
      quoted = in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) args.push_back(std::move(current));
      current.clear();
      in_word = false;
    } else {
      current += c;
      in_word = true;
    }
  }
  if (in_word) args.push_back(std::move(current));
  return args;
}

struct DesktopEntry {
  std::string id;       // the path below the folder, "/" as "-", without ".desktop"
  std::string program;  // as the Exec value names it
};

// The [Desktop Entry] group of an application entry that is not hidden; none otherwise.
std::optional<DesktopEntry> read_desktop_entry(const fs::path& file, std::string id) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line, exec, type;
  bool in_group = false, hidden = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      if (in_group) break;  // only the main group counts
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key = util::trim_unicode(std::string_view(line).substr(0, eq));
    std::string value = unescape_value(util::trim_unicode(std::string_view(line).substr(eq + 1)));
    if (key == "Exec") exec = value;
    else if (key == "Type") type = value;
    else if (key == "Hidden") hidden = value == "true";
  }
  if (hidden || type != "Application") return std::nullopt;
  DesktopEntry entry{std::move(id), desktop_exec_program(exec)};
  if (entry.program.empty()) return std::nullopt;
  return entry;
}

// Every application entry below the folder, in path order.
std::vector<DesktopEntry> desktop_entries(const fs::path& folder) {
  std::vector<std::pair<std::string, fs::path>> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& file = it->path();
    if (file.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
    std::string id = file.lexically_relative(folder).replace_extension().generic_string();
    std::replace(id.begin(), id.end(), '/', '-');
    files.emplace_back(std::move(id), file);
  }
  std::sort(files.begin(), files.end());
  std::vector<DesktopEntry> out;
  for (auto& [id, file] : files)
    if (auto entry = read_desktop_entry(file, std::move(id))) out.push_back(std::move(*entry));
  return out;
}

// The program's full path, when it is there to run.
std::optional<std::string> runnable(const std::string& program) {
  auto found = platform::find_on_path(program);
  if (!found) return std::nullopt;
  std::error_code ec;
  fs::path full = fs::absolute(*found, ec);
  return (ec ? *found : full).lexically_normal().string();
}

std::string base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> lookup(const std::string& name) {
  for (const fs::path& folder : rpa_application_folders()) {
    std::vector<DesktopEntry> entries = desktop_entries(folder);
    // An entry of that id first, then one whose program has the name.
    for (bool by_id : {true, false})
      for (const DesktopEntry& e : entries)
        if ((by_id ? e.id : base_name(e.program)) == name)
          if (auto path = runnable(e.program)) return path;
  }
  return runnable(name);
}

std::string read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  std::getline(in, text, '\0');
  return text;
}

// The process's program name: the file name of its executable, or the kernel's short name
// when the executable cannot be read (another user's process).
std::optional<std::string> process_name(const fs::path& proc_dir) {
  std::string stat = read_small_file(proc_dir / "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  if (close + 2 < stat.size() && stat[close + 2] == 'Z') return std::nullopt;  // already ended
  std::error_code ec;
  fs::path exe = fs::read_symlink(proc_dir / "exe", ec);
  if (!ec) {
    std::string file = exe.filename().string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (file.ends_with(kDeleted)) file.resize(file.size() - kDeleted.size());
    return file;
  }
  std::string comm = read_small_file(proc_dir / "comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

}  // namespace

std::string desktop_exec_program(std::string_view exec) {
  std::vector<std::string> args = exec_arguments(exec);
  std::size_t i = 0;
  if (!args.empty() && base_name(args[0]) == "env") {
    ++i;
    while (i < args.size() && (args[i].starts_with('-') || args[i].find('=') != std::string::npos))
      ++i;
  }
  return i < args.size() ? args[i] : "";
}

std::vector<fs::path> rpa_application_folders() {
  std::vector<fs::path> out;
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string system_dirs = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  for (std::string_view dir : util::split(system_dirs, ':'))
    if (!dir.empty() && dir.front() == '/') out.push_back(fs::path(dir) / "applications");
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home && *data_home == '/')
    out.push_back(fs::path(data_home) / "applications");
  else if (home && *home == '/')
    out.push_back(fs::path(home) / ".local" / "share" / "applications");
  return out;
}

std::string rpa_app_path_lookup(std::string_view name) {
  std::string key(util::trim_unicode(name));
  if (key.size() >= 4 &&
      util::to_ascii_lower(std::string_view(key).substr(key.size() - 4)) == ".exe")
    key.resize(key.size() - 4);
  // A name is matched, never followed as a path.
  if (key.empty() || key.find('/') != std::string::npos || key.find('\0') != std::string::npos)
    throw util::Error(kNotFound);
  std::optional<std::string> path = lookup(key);
  if (!path || path->empty() || path->size() > kLongestPath) throw util::Error(kNotFound);
  return *path;
}

void rpa_app_close_windows(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) throw util::Error(kNotFound);
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) throw util::Error("退出应用失败：" + ec.message());
  const pid_t self = ::getpid();
  std::set<pid_t> found;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (entry.empty() ||
        !std::all_of(entry.begin(), entry.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    auto number = util::parse_decimal_uint64(entry, std::numeric_limits<pid_t>::max());
    if (!number) continue;
    const auto pid = static_cast<pid_t>(*number);
    if (pid == self) continue;
    std::optional<std::string> program = process_name(it->path());
    if (program && *program == name) found.insert(pid);
  }
  if (found.empty()) throw util::Error(kNotFound);
  // Windows are asked to close as their close button would (the application may ask to save);
  // a process without such a window gets the termination request it may handle or ignore.
  std::set<pid_t> asked = platform::request_window_close(found);
  int first_error = 0;
  for (pid_t pid : found) {
    if (asked.count(pid)) continue;
    if (::kill(pid, SIGTERM) == 0 || errno == ESRCH)
      asked.insert(pid);
    else if (first_error == 0)
      first_error = errno;
  }
  if (asked.empty())
    throw util::Error("退出应用失败：" + std::generic_category().message(first_error));
}

}  // namespace halcyra::rpa
