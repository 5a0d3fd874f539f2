// The Glob tool: files under a folder whose paths match a glob, oldest first by modification
// time (ripgrep's --sort=modified), at most 100, with a folder suggestion when the folder is
// missing. A running search can be stopped by its cancel key (agentGlobCancel).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "features/search/ripgrep.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::agent_tools {

struct GlobResult {
  bool success = false;
  std::string message;
  std::vector<std::string> filenames;
  std::uint64_t num_files = 0;
  bool truncated = false;
};

GlobResult glob_ok_result(std::vector<std::string> filenames, bool truncated);
GlobResult glob_failure(std::string message);

// A search its cancel ended: told as such, never as a search that found no files.
inline constexpr const char* kGlobCancelledText = "Glob 搜索已取消";

struct RipgrepOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int status = 0;
};

// The ripgrep runs that can be cancelled, by the key their caller gave (exact text).
class GlobSearches {
 public:
  struct Running;
  static GlobSearches& of(app::App& app);
  // Stops the search registered under the key, as its limit does (SIGTERM, then ripgrep's tree
  // killed after search::kRipgrepEndGrace), without waiting for it; false when none is.
  bool cancel(const std::string& key);
  // Runs ripgrep with the arguments in the folder, registered under a non-blank key while it
  // runs, through platform::run_child_to_end: waited on itself, bounded by
  // search::kRipgrepRunLimit and ended by its cancel, its caller's leaving and the program's end.
  // Throws util::Error with the locator's text, "启动 ripgrep 失败: ...", the limit's text with
  // ripgrep's words, kGlobCancelledText once cancelled, or search::kRipgrepStoppedText.
  RipgrepOutput run(const std::vector<std::string>& args, const std::filesystem::path& folder,
                    const std::optional<std::string>& cancel_key,
                    const search::RipgrepRuntimePaths& location,
                    std::stop_token caller_gone = {});

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Running>> running_;
};

// A path below root whose last component is the missing folder's name (depth at most 4).
std::optional<std::string> suggest_directory(const std::filesystem::path& missing,
                                             const std::filesystem::path& root);

GlobResult glob_search_core(GlobSearches& searches, const std::string& pattern,
                            const std::string& search_path, const std::optional<std::string>& cwd,
                            const std::optional<std::string>& cancel_key,
                            const search::RipgrepRuntimePaths& location,
                            std::stop_token caller_gone = {});

}  // namespace halcyra::agent_tools

HALCYRA_RECORD(halcyra::agent_tools::GlobResult, "GlobResult", field("success", &T::success),
               field("message", &T::message), field("filenames", &T::filenames),
               field("numFiles", &T::num_files), field("truncated", &T::truncated));
