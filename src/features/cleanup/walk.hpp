// The directory walk: lists every folder with the ordinary calls (one metadata query per
// entry, relative to the folder's descriptor) and descends into subfolders in parallel on a
// work-stealing pool. Returns the unsorted, not yet rolled-up tree, or with `finish` the
// rolled-up and classified one.
#pragma once

#include <optional>
#include <string>

#include "features/cleanup/scan_tree.hpp"
#include "features/cleanup/state.hpp"

namespace halcyra::cleanup {

struct WalkOptions {
  unsigned workers = 1;  // at most 64; 0 counts as 1
  bool apparent_size = false;
  bool include_hidden = false;
  bool follow_links = false;
  bool cross_volume = false;
  // Roll each folder up as its last subfolder ends and classify the finished tree, on the
  // same workers: the tree comes back as roll_up and classify_tree would leave it.
  bool finish = false;
};

// The root's tree; throws util::Error "打不开目录: …", "扫描线程创建失败: …" or "已取消扫描".
// reusable: the previous scan's tree, taken over whole for the folder with its root path.
ScanTree walk_tree(const std::string& root, std::optional<ScanTree> reusable,
                   const WalkOptions& options, ScanProgress& progress,
                   const std::atomic<bool>& cancel);

// The upper-case drive letter when the path names a drive root (C:, c:\, \\?\C:\).
std::optional<char> drive_root_letter(std::string_view path);

}  // namespace halcyra::cleanup
