#include "features/system_utils/system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/out_of_memory.hpp"
#include "features/zulk_fs/media.hpp"
#include "platform/process/child_process.hpp"
#include "platform/desktop/opener.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;

namespace halcyra::system_utils {

namespace {

// The value of an environment variable, none when unset or not UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

json::Json env_json(const char* name) {
  auto value = env_text(name);
  return value ? json::Json(*value) : json::Json(nullptr);
}

// KEY=value lines of /etc/os-release, quotes removed.
std::optional<std::string> os_release_value(const std::string& content, std::string_view key) {
  for (auto line : util::split(content, '\n')) {
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=')
      continue;
    std::string_view value = util::trim_unicode(line.substr(key.size() + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

// MemTotal and MemAvailable of /proc/meminfo, in bytes; none when unreadable.
std::optional<std::pair<std::uint64_t, std::uint64_t>> memory_status() {
  std::ifstream in("/proc/meminfo");
  if (!in) return std::nullopt;
  std::optional<std::uint64_t> total, available;
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib) {
    std::getline(in, unit);
    if (key == "MemTotal:") total = kib * 1024;
    if (key == "MemAvailable:") available = kib * 1024;
  }
  if (!total || !available) return std::nullopt;
  return std::make_pair(*total, *available > *total ? 0 : *total - *available);
}

void create_parent_folders(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw util::Error("创建目录失败: " + util::os_error_text(ec));
}

}  // namespace

SystemInfo system_info() {
  SystemInfo info;
  std::string os_release;
  try {
    os_release = util::read_file("/etc/os-release");
  } catch (const std::exception&) {
  }
  auto name = os_release_value(os_release, "NAME");
  auto version = os_release_value(os_release, "VERSION_ID");
  struct utsname uts {};
  const bool have_uname = ::uname(&uts) == 0;
  info.os_name = name ? *name : (have_uname ? uts.sysname : "");
  info.os_version = version ? *version : (have_uname ? uts.release : "");
  info.type = info.os_name;
  info.release = info.os_version;
  if (auto memory = memory_status()) {
    info.total_memory = memory->first;
    info.used_memory = memory->second;
  }
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  info.cpu_count = cpus > 0 ? std::uint64_t(cpus) : 0;
  return info;
}

std::string shell_name(const std::string& path) {
  std::string_view rest = path;
  while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
  auto cut = rest.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
  if (last.empty() || last == ".." || (last.size() == 2 && last[1] == ':')) return path;
  std::string name = util::to_valid_utf8(last);
  while (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0)
    name.resize(name.size() - 4);
  return name;
}

json::Json shell_info() {
  std::string path = env_text("SHELL").value_or(env_text("COMSPEC").value_or("/bin/sh"));
  json::Json environment = json::Json::object();
  for (const char* key : {"SHELL", "COMSPEC", "TERM", "PATH"}) environment[key] = env_json(key);
  json::Json out = json::Json::object();
  out["path"] = path;
  out["name"] = shell_name(path);
  out["platform"] = "linux";
  out["isInteractive"] = true;
  out["environment"] = std::move(environment);
  return out;
}

json::Json shell_info_reply() {
  json::Json out = json::Json::object();
  out["success"] = true;
  out["data"] = shell_info();
  return out;
}

json::Json full_info_reply() {
  json::Json data = json::Json::object();
  data["system"] = json::encode(system_info());
  data["shell"] = shell_info();
  data["timestamp"] = util::format_rfc3339_utc_offset(std::chrono::system_clock::now());
  json::Json out = json::Json::object();
  out["success"] = true;
  out["data"] = std::move(data);
  return out;
}

std::string current_dir() {
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec) throw util::Error("获取当前目录失败: " + util::os_error_text(ec));
  return util::to_valid_utf8(here.string());
}

std::string read_text_file(const std::string& path) {
  std::string bytes;
  try {
    bytes = util::read_file(path);
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    throw util::Error(std::string("读取文件失败: ") + failure.what());
  }
  if (!util::is_valid_utf8(bytes))
    throw util::Error("读取文件失败: stream did not contain valid UTF-8");
  return bytes;
}

void write_text_file(const std::string& path, const std::string& content) {
  create_parent_folders(path);
  try {
    util::replace_file_atomically(path, content);
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    throw util::Error(std::string("写入文件失败: ") + failure.what());
  }
}

void append_text_file(const std::string& path, const std::string& content) {
  create_parent_folders(path);
  try {
    util::append_to_file(path, content);  // a failed append is cut back
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    throw util::Error(std::string("追加文件内容失败: ") + failure.what());
  }
}

void delete_file(const std::string& path) {
  // unlink, not remove: a folder, even an empty one, is refused.
  if (::unlink(path.c_str()) != 0)
    throw util::Error("删除文件失败: " + util::os_error_text(errno));
}

bool fs_file_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

void shell_open(const std::string& target) { platform::open_with_desktop(target); }

void open_external(const std::string& url) {
  std::string trimmed(util::trim_unicode(url));
  if (trimmed.empty()) throw util::Error("open_external 失败: URL 不能为空");
  std::string opener_error;
  try {
    shell_open(trimmed);
    return;
  } catch (const std::exception& failure) {
    opener_error = app::failure_text(failure);
  }
  // Second way: GLib's opener, the URL one argument of its own, not waited for.
  try {
    platform::ChildOptions options;
    options.argv = {"gio", "open", trimmed};
    options.group = platform::ChildOptions::Group::NewSession;
    platform::spawn_detached(std::move(options));
  } catch (const std::exception& failure) {
    throw util::Error("open_external 失败: opener=" + opener_error +
                      "; start=" + app::failure_text(failure));
  }
}

void open_path(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    throw util::Error("open_path 失败: " + util::os_error_text(errno));
  try {
    shell_open(path);
  } catch (const std::exception& failure) {
    throw util::Error(std::string("open_path 失败: ") + app::failure_text(failure));
  }
}

void show_item_in_folder(const std::string& path, int stop_fd) {
  // The entry as named: "a.txt " is shown, never "a.txt".
  std::string given = util::name_as_given(path);
  if (given.empty()) throw util::Error("show_item_in_folder 失败: 路径不能为空");
  try {
    zulk_fs::show_in_folder(given, stop_fd);
  } catch (const std::exception& failure) {
    throw util::Error(std::string("show_item_in_folder 失败: ") + app::failure_text(failure));
  }
}

}  // namespace halcyra::system_utils
