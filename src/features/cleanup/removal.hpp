// Removal of the marked entries: to the freedesktop Trash, or permanently. Every path is
// reached from the scan root through folder descriptors opened without following links, so
// a folder swapped for a link after planning is never entered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "features/cleanup/marks.hpp"
#include "json/record.hpp"

namespace halcyra::app {
class StartupSteps;
}

namespace halcyra::cleanup {

struct RemovalResult {
  std::vector<std::string> removed;
  std::vector<PathIssue> failed;
  std::uint64_t beforeFree = 0;
  std::uint64_t afterFree = 0;
  std::string spaceError;
};

enum class RemovalMode { Trash, Permanent };

// Throws util::Error "未知的清理方式" or "永久删除需要先确认".
RemovalMode parse_removal_mode(const std::string& mode, bool confirmed);

// Each throws util::Error with the reason when the path could not be removed.
void remove_permanently(const std::string& root, const std::string& path);
void move_to_trash(const std::string& root, const std::string& path);

// What the start does after a kill: the info file of each recorded move into a trash whose entry
// never arrived in files/ is removed (only those this program wrote). Answers their paths.
std::vector<std::string> remove_info_of_interrupted_trash_moves();
// The start step that does it, in the data phase.
void register_cleanup_startup(app::StartupSteps& steps);

// Removes the plan's targets one after another; blocked entries lead the failures.
RemovalResult remove_targets(const std::string& root, const RemovalPlan& plan, RemovalMode mode);

}  // namespace halcyra::cleanup

HALCYRA_RECORD(halcyra::cleanup::RemovalResult, "RemovalResult", field("removed", &T::removed),
               field("failed", &T::failed), field("beforeFree", &T::beforeFree),
               field("afterFree", &T::afterFree), field("spaceError", &T::spaceError));
