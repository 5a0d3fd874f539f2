#include "features/cleanup/scan_tree.hpp"
#include "util/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <system_error>
#include <thread>

namespace halcyra::cleanup {

namespace {

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

bool components_start_with(const ParsedPath& a, const ParsedPath& b) {
  if (a.absolute != b.absolute || a.components.size() < b.components.size()) return false;
  return std::equal(b.components.begin(), b.components.end(), a.components.begin());
}

}  // namespace

ParsedPath parse_path(std::string_view path) {
  ParsedPath parsed;
  parsed.absolute = !path.empty() && path.front() == '/';
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end > pos) parsed.components.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return parsed;
}

bool path_starts_with(std::string_view a, std::string_view b) {
  return components_start_with(parse_path(a), parse_path(b));
}

bool path_equals(std::string_view a, std::string_view b) {
  ParsedPath pa = parse_path(a), pb = parse_path(b);
  return pa.components.size() == pb.components.size() && components_start_with(pa, pb);
}

bool path_inside(std::string_view a, std::string_view b) {
  ParsedPath pa = parse_path(a), pb = parse_path(b);
  return pa.components.size() > pb.components.size() && components_start_with(pa, pb);
}

std::string join_path(std::string_view parent, std::string_view name) {
  std::string out(parent);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::optional<std::string> parent_path(std::string_view path) {
  ParsedPath parsed = parse_path(path);
  if (parsed.components.empty() || (!parsed.absolute && parsed.components.size() == 1))
    return std::nullopt;
  std::string out = parsed.absolute ? "/" : "";
  for (std::size_t i = 0; i + 1 < parsed.components.size(); ++i) {
    if (i > 0) out += '/';
    out += parsed.components[i];
  }
  return out;
}

std::string display_name(std::string_view path) {
  ParsedPath parsed = parse_path(path);
  if (parsed.components.empty()) return std::string(path);
  return std::string(parsed.components.back());
}

ScanNode::~ScanNode() {
  if (std::none_of(children.begin(), children.end(),
                   [](const ScanNode& child) { return !child.children.empty(); }))
    return;  // one level below: the vector's own destruction goes no deeper
  // Whole child lists are handed on, not nodes: each list gives its nodes' own lists to the
  // pending ones before it goes, so every node is destroyed holding no children, and nothing
  // but the lists themselves is moved.
  std::vector<std::vector<ScanNode>> pending;
  pending.push_back(std::move(children));
  while (!pending.empty()) {
    std::vector<ScanNode> list = std::move(pending.back());
    pending.pop_back();
    for (auto& child : list)
      if (!child.children.empty()) pending.push_back(std::move(child.children));
  }
}

ScanNode new_node(std::string name, bool is_dir, std::uint64_t size, std::uint64_t modified,
                  bool hidden) {
  ScanNode node;
  node.name = std::move(name);
  node.is_dir = is_dir;
  node.bytes = is_dir ? 0 : size;
  node.own_bytes = is_dir ? size : 0;
  node.files = is_dir ? 0 : 1;
  node.modified = modified;
  node.hidden = hidden;
  return node;
}

namespace {

template <class Tree, class Node>
Node* find_in(Tree& tree, std::string_view path, std::string* found_path) {
  ParsedPath wanted = parse_path(path);
  ParsedPath root = parse_path(tree.root_path);
  if (!components_start_with(wanted, root)) return nullptr;
  Node* node = &tree.root;
  std::string built = tree.root_path;
  for (std::size_t i = root.components.size(); i < wanted.components.size(); ++i) {
    Node* next = nullptr;
    for (auto& child : node->children) {
      if (child.name == wanted.components[i]) {
        next = &child;
        break;
      }
    }
    if (!next) return nullptr;
    node = next;
    if (found_path) built = join_path(built, node->name);
  }
  if (found_path) *found_path = std::move(built);
  return node;
}

}  // namespace

std::optional<NodeRef> find_node(const ScanTree& tree, std::string_view path) {
  std::string found;
  const ScanNode* node = find_in<const ScanTree, const ScanNode>(tree, path, &found);
  if (!node) return std::nullopt;
  return NodeRef{node, std::move(found)};
}

ScanNode* find_node_mut(ScanTree& tree, std::string_view path) {
  return find_in<ScanTree, ScanNode>(tree, path, nullptr);
}

namespace {

// The children by bytes, largest first, then by name; the sort is stable. Keys are sorted,
// not nodes: each node is moved once, into its place.
void sort_children(std::vector<ScanNode>& children) {
  const std::size_t n = children.size();
  if (n < 2) return;
  // prefix: the name's first eight bytes, big-endian, zero-padded; names hold no zero byte,
  // so prefixes order as the names do, and only equal prefixes need the whole names.
  struct Key {
    std::uint64_t bytes;
    std::uint64_t prefix;
    std::string_view name;
    std::size_t index;
  };
  auto prefix_of = [](std::string_view name) {
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i)
      prefix = (prefix << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
    return prefix;
  };
  thread_local std::vector<Key> keys;
  auto release = [] {
    keys.clear();
    if (keys.capacity() > 4096) keys.shrink_to_fit();  // a huge folder's keys are not kept
  };
  keys.clear();
  keys.reserve(n);
  bool in_order = true;
  for (std::size_t i = 0; i < n; ++i) {
    const ScanNode& child = children[i];
    keys.push_back({child.bytes, prefix_of(child.name), child.name, i});
    if (i > 0) {
      const Key& before = keys[i - 1];
      if (before.bytes < child.bytes || (before.bytes == child.bytes && child.name < before.name))
        in_order = false;
    }
  }
  if (in_order) return release();
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    if (a.name != b.name) return a.name < b.name;
    return a.index < b.index;  // equal names (after U+FFFD replacement) keep their order
  });
  // Each node moved into its place along the permutation's cycles: no second list, and a
  // node already in its place is not moved at all. A key's index is crossed out once placed.
  constexpr std::size_t kPlaced = static_cast<std::size_t>(-1);
  for (std::size_t i = 0; i < n; ++i) {
    if (keys[i].index == kPlaced) continue;
    if (keys[i].index == i) {
      keys[i].index = kPlaced;
      continue;
    }
    ScanNode held = std::move(children[i]);
    std::size_t at = i;
    for (;;) {
      std::size_t from = keys[at].index;
      keys[at].index = kPlaced;
      if (from == i) {
        children[at] = std::move(held);
        break;
      }
      children[at] = std::move(children[from]);
      at = from;
    }
  }
  release();
}

}  // namespace

void roll_up_folder(ScanNode& node) {
  std::uint64_t bytes = node.own_bytes, files = 0, dirs = 0;
  for (auto& child : node.children) {
    bytes = add_saturating(bytes, child.bytes);
    files = add_saturating(files, child.files);
    if (child.is_dir) dirs = add_saturating(dirs, add_saturating(child.dirs, 1));
  }
  node.bytes = bytes;
  node.files = files;
  node.dirs = dirs;
  sort_children(node.children);
}

namespace {

void roll_up_one(ScanNode& node) { roll_up_folder(node); }

}  // namespace

void roll_up(ScanNode& node) {
  if (!node.is_dir) return;
  // Children before their folder, with a stack of our own: a chain of folders as deep as a
  // crafted volume can make needs no deeper call stack.
  struct Frame {
    ScanNode* folder;
    std::size_t next;
  };
  std::vector<Frame> stack{{&node, 0}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.folder->children.size()) {
      roll_up_one(*frame.folder);
      stack.pop_back();
      continue;
    }
    ScanNode& child = frame.folder->children[frame.next++];
    if (child.is_dir) stack.push_back({&child, 0});
  }
}

void roll_up(ScanNode& node, unsigned workers) {
  if (!node.is_dir) return;
  if (workers <= 1) return roll_up(node);
  // The folders near the top are split until there are a few subtrees per worker; those are
  // rolled up in parallel (each is a tree of its own), then the folders above them, deepest
  // first, on this thread. Totals and orders are the one-thread result: each folder's sort
  // sees the same children either way.
  std::vector<ScanNode*> upper{&node};
  std::vector<ScanNode*> subtrees;
  std::vector<ScanNode*> level{&node};
  const std::size_t wanted = std::size_t{workers} * 8;
  for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
    std::vector<ScanNode*> next;
    for (ScanNode* folder : level)
      for (auto& child : folder->children)
        if (child.is_dir) next.push_back(&child);
    if (next.size() + subtrees.size() >= wanted || depth == 3) {
      subtrees.insert(subtrees.end(), next.begin(), next.end());
      break;
    }
    upper.insert(upper.end(), next.begin(), next.end());
    level = std::move(next);
  }
  std::atomic<std::size_t> taken{0};
  auto work = [&] {
    for (std::size_t i; (i = taken.fetch_add(1)) < subtrees.size();) roll_up(*subtrees[i]);
  };
  util::run_on_threads(static_cast<unsigned>(std::min<std::size_t>(workers, subtrees.size())),
                       [&](unsigned) { work(); });
  for (auto it = upper.rbegin(); it != upper.rend(); ++it) roll_up_one(**it);
}

std::vector<const ScanNode*> folder_children(const ScanNode& node) {
  std::vector<const ScanNode*> out;
  for (const auto& child : node.children)
    if (child.is_dir) out.push_back(&child);
  return out;
}

}  // namespace halcyra::cleanup
