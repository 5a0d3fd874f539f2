// The marks as a text list, what the process may read here, and the scan request handed
// over an elevated restart.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "features/cleanup/state.hpp"
#include "json/record.hpp"

namespace halcyra::cleanup {

struct CleanupExport {
  std::string list;
  std::string prompt;
};

struct CleanupAccess {
  std::optional<bool> fullDisk;
  std::optional<bool> admin;
  bool fileTable = false;
};

// Throws util::Error "没有可导出的标记" when there are no marks.
CleanupExport export_marks(const std::vector<std::string>& paths);
CleanupAccess access_for_root(const std::string& root);
bool running_elevated();

inline constexpr const char* kResumeFileName = "cleanup-resume.json";
void save_cleanup_resume(const std::filesystem::path& data_dir, const ScanRequest& request);
// The saved request once; the file goes when it could be read.
std::optional<ScanRequest> take_cleanup_resume(const std::filesystem::path& data_dir);

}  // namespace halcyra::cleanup

HALCYRA_RECORD(halcyra::cleanup::CleanupExport, "CleanupExport", field("list", &T::list),
               field("prompt", &T::prompt));
HALCYRA_RECORD(halcyra::cleanup::CleanupAccess, "CleanupAccess", field("fullDisk", &T::fullDisk),
               field("admin", &T::admin), field("fileTable", &T::fileTable));
