// Browsing the scan: one folder with its largest entries, tiles, breadcrumbs and ancestors;
// one entry; the entries beside one.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "features/cleanup/scan_tree.hpp"
#include "features/cleanup/treemap.hpp"
#include "json/record.hpp"

namespace halcyra::cleanup {

struct CleanupEntry {
  std::string name;
  std::string path;
  bool isDir = false;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::int64_t modified = 0;
  std::string category = "other";
  std::optional<std::string> reclaim;
  bool hidden = false;
  double share = 0;
  bool marked = false;
  bool synthetic = false;
};

struct CleanupCrumb {
  std::string name;
  std::string path;
};

struct CleanupListing {
  std::string path;
  std::optional<std::string> parent;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t dirs = 0;
  std::vector<CleanupCrumb> crumbs;
  std::vector<CleanupEntry> entries;
  std::vector<CleanupTile> tiles;
  std::vector<CleanupCrumb> above;
  bool filtered = false;
};

// path: trimmed; empty lists the scan root. Throws util::Error with the listing's texts.
CleanupListing build_folder_listing(const ScanTree& tree, const std::string& path,
                                    const TileOptions& options,
                                    const std::set<std::string>& marked);
std::optional<CleanupEntry> find_cleanup_entry(const ScanTree& tree, const std::string& path,
                                          const std::set<std::string>& marked);
// What list_siblings needs from the tree, taken under the state lock: the entries when the
// parent is in the scan, or the parent folder to read from disk.
struct SiblingsPlan {
  std::optional<std::vector<CleanupEntry>> entries;
  std::optional<std::string> disk_folder;
};
SiblingsPlan plan_siblings(const ScanTree& tree, const std::string& path,
                           const std::set<std::string>& marked);
// The entries of a folder outside the scan, read from disk (folders first, at most 80).
std::vector<CleanupEntry> list_disk_siblings(const std::string& folder);

}  // namespace halcyra::cleanup

HALCYRA_RECORD(halcyra::cleanup::CleanupEntry, "CleanupEntry", field("name", &T::name),
               field("path", &T::path), field("isDir", &T::isDir), field("bytes", &T::bytes),
               field("files", &T::files), field("modified", &T::modified),
               field("category", &T::category), field("reclaim", &T::reclaim),
               field("hidden", &T::hidden), field("share", &T::share),
               field("marked", &T::marked), field("synthetic", &T::synthetic));
HALCYRA_RECORD(halcyra::cleanup::CleanupCrumb, "CleanupCrumb", field("name", &T::name),
               field("path", &T::path));
HALCYRA_RECORD(halcyra::cleanup::CleanupListing, "CleanupListing", field("path", &T::path),
               field("parent", &T::parent), field("bytes", &T::bytes),
               field("files", &T::files), field("dirs", &T::dirs),
               field("crumbs", &T::crumbs), field("entries", &T::entries),
               field("tiles", &T::tiles), field("above", &T::above),
               field("filtered", &T::filtered));
