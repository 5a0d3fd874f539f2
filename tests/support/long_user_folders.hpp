// The user's folders where a sandboxed desktop or a build agent puts them: TMPDIR,
// XDG_RUNTIME_DIR and HOME each exactly 100 characters long (XDG_CONFIG_HOME and XDG_CACHE_HOME
// inside that HOME), set for the object's life and put back after. entries() lists what the
// four folders hold, so a test tells that a child left nothing new in them. The machine's
// temporary folder, where a child's run folder goes past long ones (this user's own short
// folder, kept there for the next run), is one of the test's own too ("BASE/m"), so that what
// is made there goes with the test's folder instead of staying in /tmp.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process/child_folder.hpp"

namespace halcyra::testing {

inline constexpr std::size_t kLongFolderLength = 100;

class LongUserFolders {
 public:
  // The folders are made inside `base` (a test's own temporary folder); `which` names those
  // made, the others left as they are: any of "TMPDIR", "XDG_RUNTIME_DIR", "HOME". A `length`
  // of 0 makes them short instead ("BASE/HOME-"), for a run as before in folders of its own.
  explicit LongUserFolders(const std::filesystem::path& base,
                           std::vector<std::string> which = {"TMPDIR", "XDG_RUNTIME_DIR", "HOME"},
                           std::size_t length = kLongFolderLength) {
    for (const std::string& name : which) {
      const std::string stem = base.string() + "/" + name + "-";
      if (stem.size() >= length && length != 0) throw std::runtime_error("base too long");
      const std::filesystem::path folder =
          length == 0 ? stem : stem + std::string(length - stem.size(), 'x');
      std::filesystem::create_directories(folder);
      ::chmod(folder.c_str(), 0700);
      set(name, folder.string());
      if (name == "HOME") {
        set("XDG_CONFIG_HOME", (folder / ".config").string());
        set("XDG_CACHE_HOME", (folder / ".cache").string());
        std::filesystem::create_directories(folder / ".config");
        std::filesystem::create_directories(folder / ".cache");
      }
    }
    const std::filesystem::path machine = base / "m";
    std::filesystem::create_directories(machine);
    ::chmod(machine.c_str(), 01777);
    platform::detail::set_machine_temporary_for_tests(machine);
  }
  ~LongUserFolders() {
    platform::detail::set_machine_temporary_for_tests({});
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  LongUserFolders(const LongUserFolders&) = delete;
  LongUserFolders& operator=(const LongUserFolders&) = delete;

  // Every entry below HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR, by its path.
  static std::set<std::string> entries() {
    std::set<std::string> found;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      const char* value = std::getenv(name);
      std::error_code ec;
      if (!value || !std::filesystem::is_directory(value, ec)) continue;
      for (auto it = std::filesystem::recursive_directory_iterator(
               value, std::filesystem::directory_options::skip_permission_denied, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        found.insert(it->path().string());
    }
    return found;
  }

 private:
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace halcyra::testing
