// Facts about the machine and the user's shell, small text-file helpers by plain path, and
// handing URLs and paths to the desktop. Paths are used as given: absolute, or relative to
// the process's current folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::system_utils {

struct SystemInfo {
  std::string os_name;     // NAME of /etc/os-release, else uname's system name
  std::string os_version;  // VERSION_ID of /etc/os-release, else uname's release
  std::string type;        // = os_name
  std::string release;     // = os_version
  std::string arch = "x86_64";
  std::uint64_t total_memory = 0;
  std::uint64_t used_memory = 0;
  std::uint64_t cpu_count = 0;
};

SystemInfo system_info();
// {"path","name","platform","isInteractive","environment"} of the user's shell.
json::Json shell_info();
// {"success": true, "data": shell_info()}.
json::Json shell_info_reply();
json::Json full_info_reply();
// Throws util::Error "获取当前目录失败: …".
std::string current_dir();

// The shell's short name: the last component of the path, ".exe" removed as often as it ends
// the name; the whole path when it has no last component.
std::string shell_name(const std::string& path);

// Each throws util::Error with the texts of the commands.
std::string read_text_file(const std::string& path);
void write_text_file(const std::string& path, const std::string& content);
void append_text_file(const std::string& path, const std::string& content);
void delete_file(const std::string& path);
bool fs_file_exists(const std::string& path);

// Hands a URL or path to the desktop's opener, started detached (outliving the call and the
// back end), answering once it has started; throws util::Error with its failure to start.
void shell_open(const std::string& target);
void open_external(const std::string& url);
void open_path(const std::string& path);
// The file manager's answer is waited for (bounded); stop_fd ends the wait (the caller left).
void show_item_in_folder(const std::string& path, int stop_fd = -1);

}  // namespace halcyra::system_utils

HALCYRA_RECORD(halcyra::system_utils::SystemInfo, "SystemInfo", field("os_name", &T::os_name),
               field("os_version", &T::os_version), field("type", &T::type),
               field("release", &T::release), field("arch", &T::arch),
               field("total_memory", &T::total_memory), field("used_memory", &T::used_memory),
               field("cpu_count", &T::cpu_count));
