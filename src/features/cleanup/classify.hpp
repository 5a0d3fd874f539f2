// Folder classes from names alone: what kind of place a folder is, and whether its content
// can be rebuilt, downloaded again or is already discarded; and the insights list of large
// folders worth a look.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/cleanup/scan_tree.hpp"
#include "json/record.hpp"

namespace halcyra::cleanup {

const char* category_text(Category category);
// "" for Reclaim::None.
const char* reclaim_text(Reclaim reclaim);
std::string reclaim_label(Reclaim reclaim);

std::optional<Category> category_by_name(std::string_view name);
std::optional<Reclaim> reclaim_by_name(std::string_view name, Category parent,
                                       const std::vector<std::string_view>& folder_names);
void classify_tree(ScanTree& tree);
// Whether any rule could give this folder a class of its own: its name, or its content (a bare
// repository), whatever its parent and siblings are.
bool may_have_own_class(const ScanNode& folder);
// The classes of a folder's children, from the folder's own (set already) and their names;
// top_level for the scan root's children. classify_tree is this, folder by folder from the root.
void classify_children(ScanNode& folder, bool top_level);

struct CleanupInsight {
  std::string path;
  std::string name;
  std::uint64_t bytes = 0;
  std::string kind;
  std::string detail;
  std::string category;
};

// now: seconds since 1970.
std::vector<CleanupInsight> collect_insights(const ScanTree& tree, std::int64_t now);

}  // namespace halcyra::cleanup

HALCYRA_RECORD(halcyra::cleanup::CleanupInsight, "CleanupInsight", field("path", &T::path),
               field("name", &T::name), field("bytes", &T::bytes), field("kind", &T::kind),
               field("detail", &T::detail), field("category", &T::category));
