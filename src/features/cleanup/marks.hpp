// The user's marks and the removal plan built from them behind the removal guard.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "features/cleanup/state.hpp"
#include "json/record.hpp"

namespace halcyra::cleanup {

struct PathIssue {
  std::string path;
  std::string reason;
};

struct RemovalPlan {
  std::vector<MarkedEntry> targets;
  std::vector<MarkedEntry> covered;
  std::vector<PathIssue> blocked;
  std::uint64_t reclaim = 0;
  std::uint64_t foreign = 0;
};

struct SpaceSummary {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
  std::uint64_t marked = 0;
  std::uint64_t projectedFree = 0;
};

// Marks or unmarks the node at path (trimmed by the caller); throws util::Error with the
// texts of a refused mark and leaves the marks unchanged then.
void toggle_mark(CleanupState& state, const std::string& path);
std::vector<MarkedEntry> copy_marks(const CleanupState& state);
// Guards every mark (file-system work: run it without the state lock). The reclaim sum adds
// the targets' scanned bytes, in which the scan already counted a file with several links once.
RemovalPlan build_removal_plan(const std::string& root, const std::vector<MarkedEntry>& marks);
SpaceSummary space_summary(const VolumeSpace& space, const RemovalPlan& plan);

}  // namespace halcyra::cleanup

HALCYRA_RECORD(halcyra::cleanup::PathIssue, "PathIssue", field("path", &T::path),
               field("reason", &T::reason));
HALCYRA_RECORD(halcyra::cleanup::RemovalPlan, "RemovalPlan", field("targets", &T::targets),
               field("covered", &T::covered), field("blocked", &T::blocked),
               field("reclaim", &T::reclaim), field("foreign", &T::foreign));
HALCYRA_RECORD(halcyra::cleanup::SpaceSummary, "SpaceSummary", field("total", &T::total),
               field("free", &T::free), field("marked", &T::marked),
               field("projectedFree", &T::projectedFree));
