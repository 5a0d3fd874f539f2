#include "features/cleanup/marks.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "features/cleanup/guard.hpp"
#include "util/error.hpp"

namespace halcyra::cleanup {

void toggle_mark(CleanupState& state, const std::string& path) {
  if (!state.tree) throw util::Error(kNoScanText);
  if (path.empty()) throw util::Error("这一行不能标记");
  auto found = find_node(*state.tree, path);
  if (!found) throw util::Error(kNotInScanText);
  const std::string& key = found->path;
  if (state.marks.erase(key)) return;
  for (const auto& [mark_path, mark] : state.marks)
    if (path_inside(key, mark_path))
      throw util::Error("已经标在上级「" + mark.name + "」上，先取消那一条");
  std::erase_if(state.marks, [&](const auto& item) { return path_inside(item.first, key); });
  state.marks.emplace(key, MarkedEntry{key, found->node->name, found->node->bytes,
                                       found->node->is_dir});
}

std::vector<MarkedEntry> copy_marks(const CleanupState& state) {
  std::vector<MarkedEntry> out;
  out.reserve(state.marks.size());
  for (const auto& [key, mark] : state.marks) out.push_back(mark);
  return out;
}

RemovalPlan build_removal_plan(const std::string& root, const std::vector<MarkedEntry>& marks) {
  RemovalPlan plan;
  std::optional<std::string> home = home_folder();
  std::vector<MarkedEntry> candidates;
  for (const auto& mark : marks) {
    if (auto refusal = guard_system_paths(mark.path, root, home))
      plan.blocked.push_back({mark.path, *refusal});
    else
      candidates.push_back(mark);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const MarkedEntry& a, const MarkedEntry& b) { return a.path < b.path; });
  for (auto& candidate : candidates) {
    bool covered = std::any_of(plan.targets.begin(), plan.targets.end(), [&](const MarkedEntry& t) {
      return path_inside(candidate.path, t.path);
    });
    (covered ? plan.covered : plan.targets).push_back(std::move(candidate));
  }
  for (const auto& target : plan.targets) {
    struct stat info {};
    if (::lstat(target.path.c_str(), &info) != 0 || ::lstat(root.c_str(), &info) != 0) continue;
    auto target_identity = path_file_identity(target.path);
    auto root_identity = path_file_identity(root);
    if (!target_identity || !root_identity) continue;
    bool same_volume = target_identity->volumeSerial == root_identity->volumeSerial;
    // The scan measured a file with several links once, at the first name met, so the
    // targets' bytes already count each inode once.
    (same_volume ? plan.reclaim : plan.foreign) += target.bytes;
  }
  return plan;
}

SpaceSummary space_summary(const VolumeSpace& space, const RemovalPlan& plan) {
  std::uint64_t sum = space.free + plan.reclaim;
  if (sum < space.free) sum = std::numeric_limits<std::uint64_t>::max();
  return {space.total, space.free, plan.reclaim, std::min(space.total, sum)};
}

}  // namespace halcyra::cleanup
