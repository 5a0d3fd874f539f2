// The result of one disk scan: every kept file and folder below the scanned folder, with the
// totals of each folder rolled up and its children ordered largest first.
//
// Paths are absolute, "/"-separated and compared component by component (empty components
// from repeated or trailing separators do not count; names byte for byte). A node keeps only
// its name: its path is the tree's root path joined with the names on the way down, which
// keeps a million-entry tree small.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::cleanup {

// The folder classes of classify.hpp, held as small numbers in every node.
enum class Category : std::uint8_t {
  Other,
  Code,
  Agent,
  Toolchain,
  Synced,
  Media,
  Cache,
  Documents,
  Git
};
enum class Reclaim : std::uint8_t {
  None, Trash, Temporary, Snapshots, Regenerable, SyncHistory, BuildOutput, PackageStore,
  Reinstallable, SandboxLayers
};

struct ScanNode {
  ScanNode() = default;
  ScanNode(ScanNode&&) noexcept = default;
  ScanNode& operator=(ScanNode&&) noexcept = default;
  ScanNode(const ScanNode&) = default;  // the program moves trees; tests copy small ones
  ScanNode& operator=(const ScanNode&) = default;
  ~ScanNode();  // takes the tree apart without recursion (chains can be very deep)

  std::string name;
  std::vector<ScanNode> children;  // empty for a file
  std::uint64_t bytes = 0;         // a folder: own_bytes + children, after roll_up
  std::uint64_t own_bytes = 0;     // a folder's own entry size; 0 for files
  std::uint64_t files = 0;
  std::uint64_t dirs = 0;
  std::uint64_t modified = 0;  // seconds since 1970; 0 when unknown
  Category category = Category::Other;
  Reclaim reclaim = Reclaim::None;
  bool is_dir = false;
  bool hidden = false;
  // Set by the walk: no folder here or below has a class of its own (by name or content), so
  // a classification that finds this folder of the plain class may leave all of it as it is.
  bool plain_below = false;
};

struct ScanTree {
  std::string root_path;
  ScanNode root;
};

// A node found in a tree, with its own path text.
struct NodeRef {
  const ScanNode* node;
  std::string path;
};

// ---- path rules ----------------------------------------------------------------------

struct ParsedPath {
  bool absolute = false;
  std::vector<std::string_view> components;
};
ParsedPath parse_path(std::string_view path);
bool path_equals(std::string_view a, std::string_view b);
// a starts with b by whole components (every path starts with itself).
bool path_starts_with(std::string_view a, std::string_view b);
// a lies strictly inside b.
bool path_inside(std::string_view a, std::string_view b);
std::string join_path(std::string_view parent, std::string_view name);
// The parent path, or none for "/" and a single relative name.
std::optional<std::string> parent_path(std::string_view path);
// The last component, or the whole path when it has none ("/").
std::string display_name(std::string_view path);

// ---- tree operations -----------------------------------------------------------------

ScanNode new_node(std::string name, bool is_dir, std::uint64_t size, std::uint64_t modified,
                  bool hidden);
std::optional<NodeRef> find_node(const ScanTree& tree, std::string_view path);
// Mutable look-up for the driver's own use before a tree is published.
ScanNode* find_node_mut(ScanTree& tree, std::string_view path);
// Totals of each folder from its children, and each folder's children by size (largest
// first, then by name). The second form shares the work among that many threads.
void roll_up(ScanNode& node);
void roll_up(ScanNode& node, unsigned workers);
// One folder's totals and order from its children, which are rolled up already.
void roll_up_folder(ScanNode& node);
std::vector<const ScanNode*> folder_children(const ScanNode& node);

}  // namespace halcyra::cleanup
