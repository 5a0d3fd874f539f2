#include "features/cleanup/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "features/cleanup/classify.hpp"
#include "features/cleanup/state.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"

namespace halcyra::cleanup {

namespace {

double share_of(std::uint64_t bytes, std::uint64_t reference) {
  return reference == 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(reference);
}

CleanupEntry entry_from_node(const ScanNode& node, const std::string& path,
                             std::uint64_t reference, const std::set<std::string>& marked) {
  CleanupEntry e;
  e.name = node.name;
  e.path = path;
  e.isDir = node.is_dir;
  e.bytes = node.bytes;
  e.files = node.files;
  e.modified = static_cast<std::int64_t>(node.modified);
  e.category = category_text(node.category);
  if (node.reclaim != Reclaim::None) e.reclaim = reclaim_text(node.reclaim);
  e.hidden = node.hidden;
  e.share = share_of(node.bytes, reference);
  e.marked = marked.count(path) != 0;
  return e;
}

CleanupEntry aggregate_entry(std::string name, std::uint64_t bytes, std::uint64_t count,
                             std::uint64_t reference) {
  CleanupEntry e;
  e.name = std::move(name);
  e.bytes = bytes;
  e.files = count;
  e.share = share_of(bytes, reference);
  e.synthetic = true;
  return e;
}

void sort_by_bytes(std::vector<CleanupEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CleanupEntry& a, const CleanupEntry& b) { return a.bytes > b.bytes; });
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

struct Found {
  const ScanNode* node;
  std::size_t order;  // in tree order
  std::string path;
};

// The `keep` largest entries below `node` whose name holds the needle (ties in tree order),
// largest first. A stack of our own and one path text that grows and shrinks with it: a chain
// of folders can be very deep. Only the kept hits hold a copy of their path, so a search over
// a deep chain holds `keep` paths, not one per match.
std::vector<Found> search_names(const ScanNode& node, const std::string& node_path,
                                const std::string& needle, std::size_t keep) {
  // A heap with the weakest kept hit on top: fewest bytes, then the latest.
  auto weaker = [](const Found& a, const Found& b) {
    return a.node->bytes != b.node->bytes ? a.node->bytes > b.node->bytes : a.order < b.order;
  };
  std::vector<Found> out;
  std::size_t seen = 0;
  struct Frame {
    const ScanNode* folder;
    std::size_t next;
    std::size_t path_length;  // of this folder's own path
  };
  std::string path = node_path;
  std::vector<Frame> stack{{&node, 0, path.size()}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.folder->children.size()) {
      stack.pop_back();
      continue;
    }
    const ScanNode& child = frame.folder->children[frame.next++];
    path.resize(frame.path_length);
    if (path.empty() || path.back() != '/') path += '/';  // as join_path, in place
    path += child.name;
    if (keep > 0 && util::to_ascii_lower(child.name).find(needle) != std::string::npos) {
      std::size_t order = seen++;
      if (out.size() < keep) {
        out.push_back({&child, order, path});
        std::push_heap(out.begin(), out.end(), weaker);
      } else if (child.bytes > out.front().node->bytes) {  // a later tie never wins
        std::pop_heap(out.begin(), out.end(), weaker);
        out.back() = {&child, order, path};
        std::push_heap(out.begin(), out.end(), weaker);
      }
    }
    if (child.is_dir) stack.push_back({&child, 0, path.size()});
  }
  std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) {
    return a.node->bytes != b.node->bytes ? a.node->bytes > b.node->bytes : a.order < b.order;
  });
  return out;
}

}  // namespace

CleanupListing build_folder_listing(const ScanTree& tree, const std::string& path_in,
                                    const TileOptions& options,
                                    const std::set<std::string>& marked) {
  std::string wanted = path_in.empty() ? tree.root_path : path_in;
  auto found = find_node(tree, wanted);
  if (!found) throw util::Error(kNotInScanText);
  if (!found->node->is_dir) throw util::Error("只能打开目录");
  const ScanNode& dir = *found->node;
  const std::string& path = found->path;
  CleanupListing listing;
  std::string needle = util::to_ascii_lower(util::trim_unicode(options.needle));
  if (needle.empty()) {
    std::uint64_t rest_bytes = 0, rest_count = 0;
    for (std::size_t i = 0; i < dir.children.size(); ++i) {
      const ScanNode& child = dir.children[i];
      if (i < 200) {
        listing.entries.push_back(
            entry_from_node(child, join_path(path, child.name), dir.bytes, marked));
      } else {
        rest_bytes = add_saturating(rest_bytes, child.bytes);
        rest_count = add_saturating(rest_count, 1);
      }
    }
    if (rest_count > 0)
      listing.entries.push_back(aggregate_entry("其余目录和文件", rest_bytes, rest_count, dir.bytes));
    if (dir.own_bytes != 0)
      listing.entries.push_back(aggregate_entry("小文件合计", dir.own_bytes, 0, dir.bytes));
    sort_by_bytes(listing.entries);
  } else {
    for (const auto& hit : search_names(dir, path, needle, 80))
      listing.entries.push_back(entry_from_node(*hit.node, hit.path, dir.bytes, marked));
  }
  listing.tiles = build_directory_tiles(dir, path, options, marked);
  if (!path_equals(path, tree.root_path)) listing.parent = parent_path(path);
  listing.path = path;
  listing.bytes = dir.bytes;
  listing.files = dir.files;
  listing.dirs = dir.dirs;
  listing.crumbs.push_back({display_name(tree.root_path), tree.root_path});
  if (path_starts_with(path, tree.root_path)) {
    ParsedPath full = parse_path(path);
    std::size_t skip = parse_path(tree.root_path).components.size();
    std::string built = tree.root_path;
    for (std::size_t i = skip; i < full.components.size(); ++i) {
      built = join_path(built, full.components[i]);
      listing.crumbs.push_back({std::string(full.components[i]), built});
    }
  }
  for (auto p = parent_path(path); p; p = parent_path(*p))
    listing.above.push_back({display_name(*p), *p});
  std::reverse(listing.above.begin(), listing.above.end());
  listing.filtered = !needle.empty();
  return listing;
}

std::optional<CleanupEntry> find_cleanup_entry(const ScanTree& tree, const std::string& path,
                                          const std::set<std::string>& marked) {
  if (path.empty()) return std::nullopt;
  auto found = find_node(tree, path);
  if (!found) return std::nullopt;
  return entry_from_node(*found->node, found->path, tree.root.bytes, marked);
}

SiblingsPlan plan_siblings(const ScanTree& tree, const std::string& path,
                           const std::set<std::string>& marked) {
  auto found = find_node(tree, path);
  if (!found) throw util::Error(kNotInScanText);
  SiblingsPlan plan;
  auto parent = parent_path(found->path);
  if (!parent) {
    plan.entries.emplace();
    return plan;
  }
  auto parent_node = find_node(tree, *parent);
  if (!parent_node) {
    plan.disk_folder = *parent;
    return plan;
  }
  std::vector<CleanupEntry> entries;
  for (const auto& child : parent_node->node->children)
    entries.push_back(entry_from_node(child, join_path(parent_node->path, child.name),
                                      parent_node->node->bytes, marked));
  sort_by_bytes(entries);
  if (entries.size() > 80) entries.resize(80);
  plan.entries = std::move(entries);
  return plan;
}

std::vector<CleanupEntry> list_disk_siblings(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) throw util::Error("读不到同级目录: " + util::os_error_text(errno));
  std::vector<CleanupEntry> entries;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    CleanupEntry e;
    e.name = util::to_valid_utf8(raw);
    e.path = join_path(folder, e.name);
    e.isDir = S_ISDIR(info.st_mode);
    e.bytes = e.isDir ? 0 : static_cast<std::uint64_t>(info.st_size);
    e.files = e.isDir ? 0 : 1;
    e.modified = info.st_mtim.tv_sec > 0 ? info.st_mtim.tv_sec : 0;
    e.hidden = !e.name.empty() && e.name.front() == '.';
    entries.push_back(std::move(e));
  }
  ::closedir(dir);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CleanupEntry& a, const CleanupEntry& b) {
                     if (a.isDir != b.isDir) return a.isDir;
                     return a.bytes > b.bytes;
                   });
  if (entries.size() > 80) entries.resize(80);
  return entries;
}

}  // namespace halcyra::cleanup
