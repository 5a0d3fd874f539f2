#include "features/cleanup/marks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>

#include "features/cleanup/guard.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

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

namespace {

// A file with several links is measured once per link by the scan, but its blocks are freed
// once. The files with more than one link below the targets (links not followed, other
// volumes not entered), by inode, with how often they were met and the size of one.
struct LinkedFile {
  std::uint64_t seen = 0;
  std::uint64_t size = 0;
};
using LinkedFiles = std::map<std::pair<std::uint64_t, std::uint64_t>, LinkedFile>;

std::uint64_t measured_size(const struct stat& info, bool apparent_size) {
  return apparent_size ? static_cast<std::uint64_t>(info.st_size)
                       : static_cast<std::uint64_t>(info.st_blocks) * 512;
}

void note_file(LinkedFiles& files, const struct stat& info, bool apparent_size) {
  if (!S_ISREG(info.st_mode) || info.st_nlink < 2) return;
  LinkedFile& file = files[{static_cast<std::uint64_t>(info.st_dev),
                            static_cast<std::uint64_t>(info.st_ino)}];
  ++file.seen;
  file.size = measured_size(info, apparent_size);
}

void collect_linked_files(const std::string& target, bool apparent_size, LinkedFiles& files) {
  struct stat info {};
  if (::lstat(target.c_str(), &info) != 0) return;
  if (!S_ISDIR(info.st_mode)) return note_file(files, info, apparent_size);
  dev_t device = info.st_dev;
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  std::vector<util::UniqueFd> pending;
  pending.emplace_back(::open(target.c_str(), kDirFlags));
  while (!pending.empty()) {
    util::UniqueFd folder = std::move(pending.back());
    pending.pop_back();
    if (!folder.valid()) continue;
    DIR* dir = ::fdopendir(::dup(folder.get()));
    if (!dir) continue;
    while (struct dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_DIR && entry->d_type != DT_REG)
        continue;
      struct stat child {};
      if (::fstatat(folder.get(), entry->d_name, &child, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(child.st_mode)) {
        if (child.st_dev == device)
          pending.emplace_back(::openat(folder.get(), entry->d_name, kDirFlags));
      } else {
        note_file(files, child, apparent_size);
      }
    }
    ::closedir(dir);
  }
}

}  // namespace

RemovalPlan build_removal_plan(const std::string& root, const std::vector<MarkedEntry>& marks,
                               bool apparent_size) {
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
  LinkedFiles linked;
  for (const auto& target : plan.targets) {
    struct stat info {};
    if (::lstat(target.path.c_str(), &info) != 0 || ::lstat(root.c_str(), &info) != 0) continue;
    auto target_identity = path_file_identity(target.path);
    auto root_identity = path_file_identity(root);
    if (!target_identity || !root_identity) continue;
    bool same_volume = target_identity->volumeSerial == root_identity->volumeSerial;
    (same_volume ? plan.reclaim : plan.foreign) += target.bytes;
    if (same_volume) collect_linked_files(target.path, apparent_size, linked);
  }
  // Each inode counts once: the links met after the first take their size back out.
  for (const auto& [inode, file] : linked) {
    std::uint64_t repeated = (file.seen - 1) * file.size;
    plan.reclaim -= std::min(plan.reclaim, repeated);
  }
  return plan;
}

SpaceSummary space_summary(const VolumeSpace& space, const RemovalPlan& plan) {
  std::uint64_t sum = space.free + plan.reclaim;
  if (sum < space.free) sum = std::numeric_limits<std::uint64_t>::max();
  return {space.total, space.free, plan.reclaim, std::min(space.total, sum)};
}

}  // namespace halcyra::cleanup
