#include "features/cleanup/classify.hpp"

#include <algorithm>
#include <unordered_map>

#include "util/text.hpp"

namespace halcyra::cleanup {

namespace {

constexpr std::uint64_t kInsightFloor = 67108864;  // 64 MiB

const std::unordered_map<std::string_view, Category>& category_table() {
  static const std::unordered_map<std::string_view, Category> table = [] {
    std::unordered_map<std::string_view, Category> t;
    auto add = [&](Category c, std::initializer_list<std::string_view> names) {
      for (auto n : names) t.emplace(n, c);
    };
    add(Category::Code, {"code", "dev", "development", "projects", "repos", "sites", "src", "work",
                         "workspace", "workspaces", "github.com", "gitlab.com"});
    add(Category::Agent, {".agents", ".aider", ".claude", ".codex", ".continue", ".cursor",
                          ".gemini", ".herdr", ".microsandbox", ".omp", ".openai", ".pi",
                          ".windsurf", "experiments", "playground", "scratch", "tries",
                          "worktrees"});
    add(Category::Toolchain,
        {".android", ".arduino15", ".bun", ".cargo", ".conda", ".config", ".deno", ".dotnet",
         ".espressif", ".gem", ".ghcup", ".gradle", ".java", ".julia", ".local", ".m2", ".mise",
         ".npm", ".nuget", ".nvm", ".opam", ".platformio", ".pnpm-store", ".pyenv", ".rbenv",
         ".rustup", ".rye", ".sdkman", ".stack", ".volta", ".vscode", ".yarn", ".zig",
         "anaconda3", "coresimulator", "gem", "go", "miniconda3", "mise", "pnpm", "xcode"});
    add(Category::Synced, {".stversions", "cloudstorage", "dropbox", "google drive",
                           "iclouddrive", "mega", "mobile documents", "nextcloud", "onedrive",
                           "pclouddrive", "sync"});
    add(Category::Media, {".lmstudio", ".ollama", "emulation", "games", "models", "movies",
                          "music", "photos", "pictures", "steam", "steamapps", "steamlibrary",
                          "videos", "wineprefix"});
    add(Category::Cache, {"$recycle.bin", ".cache", ".ccache", ".sccache", ".tmp", ".trash",
                          "__pycache__", "_cacache", "cache", "caches", "crashdumps", "d3dscache",
                          "deriveddata", "dxcache", "glcache", "inetcache", "ios devicesupport",
                          "node_modules", "npm-cache", "temp", "tmp", "trash", "v3-cache",
                          "watchos devicesupport"});
    add(Category::Documents, {"books", "desktop", "documents", "downloads", "notes", "obsidian",
                              "public", "templates"});
    add(Category::Git, {".git"});
    return t;
  }();
  return table;
}

bool contains_name(const std::vector<std::string_view>& names, std::string_view wanted) {
  return std::find(names.begin(), names.end(), wanted) != names.end();
}

}  // namespace

const char* category_text(Category category) {
  switch (category) {
    case Category::Code: return "code";
    case Category::Agent: return "agent";
    case Category::Toolchain: return "toolchain";
    case Category::Synced: return "synced";
    case Category::Media: return "media";
    case Category::Cache: return "cache";
    case Category::Documents: return "documents";
    case Category::Git: return "git";
    case Category::Other: break;
  }
  return "other";
}

const char* reclaim_text(Reclaim reclaim) {
  switch (reclaim) {
    case Reclaim::Trash: return "trash";
    case Reclaim::Temporary: return "temporary";
    case Reclaim::Snapshots: return "snapshots";
    case Reclaim::Regenerable: return "regenerable";
    case Reclaim::SyncHistory: return "sync_history";
    case Reclaim::BuildOutput: return "build_output";
    case Reclaim::PackageStore: return "package_store";
    case Reclaim::Reinstallable: return "reinstallable";
    case Reclaim::SandboxLayers: return "sandbox_layers";
    case Reclaim::None: break;
  }
  return "";
}

std::string reclaim_label(Reclaim reclaim) {
  switch (reclaim) {
    case Reclaim::Trash: return "废纸篓";
    case Reclaim::Temporary: return "临时文件";
    case Reclaim::Snapshots: return "快照";
    case Reclaim::Regenerable: return "缓存，删了还会再生成";
    case Reclaim::SyncHistory: return "同步历史";
    case Reclaim::BuildOutput: return "构建产物";
    case Reclaim::PackageStore: return "包管理器仓库";
    case Reclaim::Reinstallable: return "可重新安装的依赖";
    case Reclaim::SandboxLayers: return "沙箱层";
    case Reclaim::None: break;
  }
  return "可回收";
}

std::optional<Category> category_by_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string lowered = util::to_ascii_lower(name);
  auto& table = category_table();
  if (auto it = table.find(lowered); it != table.end()) return it->second;
  if (lowered.rfind("dropbox (", 0) == 0 || lowered.rfind("onedrive - ", 0) == 0)
    return Category::Synced;
  return std::nullopt;
}

std::optional<Reclaim> reclaim_by_name(std::string_view name, Category parent,
                                       const std::vector<std::string_view>& names) {
  if (name.empty()) return std::nullopt;
  std::string n = util::to_ascii_lower(name);
  auto any = [&](std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), n) != list.end();
  };
  if (any({"tmp", ".tmp", "temp", "crashdumps"})) return Reclaim::Temporary;
  if (n == "logs") {
    if (contains_name(names, "Application Support")) return Reclaim::Temporary;
    return std::nullopt;
  }
  if (any({"trash", ".trash", "$recycle.bin"})) return Reclaim::Trash;
  if (any({"cache", ".cache", "caches", ".ccache", ".sccache", "_cacache", "v3-cache",
           "npm-cache", "dxcache", "glcache", "d3dscache", "inetcache", "ios devicesupport",
           "watchos devicesupport"}))
    return Reclaim::Regenerable;
  if (any({".next", ".turbo", "__pycache__", ".mypy_cache", ".ruff_cache", ".pytest_cache",
           ".parcel-cache", "deriveddata"}))
    return Reclaim::BuildOutput;
  if (n == "target")
    return contains_name(names, "Cargo.toml") ? std::optional(Reclaim::BuildOutput) : std::nullopt;
  if (any({"pnpm", ".pnpm-store"})) return Reclaim::PackageStore;
  if (n == "node_modules")
    return contains_name(names, "package.json") ? std::optional(Reclaim::Reinstallable)
                                                : std::nullopt;
  if (n == ".stversions") return Reclaim::SyncHistory;
  if (n == "snapshots")
    return parent == Category::Agent ? std::optional(Reclaim::Snapshots) : std::nullopt;
  if (n == "layers")
    return parent == Category::Agent ? std::optional(Reclaim::SandboxLayers) : std::nullopt;
  return std::nullopt;
}

namespace {

// A bare repository's marks: entries named exactly "HEAD", "objects" and "refs".
bool holds_repository(const ScanNode& folder) {
  bool head = false, objects = false, refs = false;
  for (const auto& child : folder.children) {
    const std::string& name = child.name;
    if (name.size() == 4) {
      head = head || name == "HEAD";
      refs = refs || name == "refs";
    } else if (name.size() == 7) {
      objects = objects || name == "objects";
    }
  }
  return head && objects && refs;
}

}  // namespace

bool may_have_own_class(const ScanNode& folder) {
  // Every condition the name rules ask of the parent and the siblings, met.
  static const std::vector<std::string_view> every_sibling = {"Application Support",
                                                               "Cargo.toml", "package.json"};
  return category_by_name(folder.name) ||
         reclaim_by_name(folder.name, Category::Agent, every_sibling) ||
         holds_repository(folder);
}

void classify_children(ScanNode& folder, bool top_level) {
  const Category parent = folder.category;
  const Reclaim parent_reclaim = folder.reclaim;
  std::vector<std::string_view> names;  // the folder's entry names, for its child folders' rules
  for (ScanNode& node : folder.children) {
    if (!node.is_dir) {
      node.category = parent;
      node.reclaim = parent_reclaim;
      continue;
    }
    if (names.empty()) {
      names.reserve(folder.children.size());
      for (const auto& child : folder.children) names.push_back(child.name);
    }
    std::optional<Category> category = category_by_name(node.name);
    if (!category && holds_repository(node)) category = Category::Git;
    if (!category && top_level) {
      const ScanNode* best = nullptr;
      std::optional<Category> best_category;
      for (const auto& child : node.children) {
        if (!child.is_dir) continue;
        auto c = category_by_name(child.name);
        if (c && (!best || child.bytes >= best->bytes)) {
          best = &child;
          best_category = c;
        }
      }
      category = best_category;
    }
    node.category = category.value_or(parent);
    node.reclaim = reclaim_by_name(node.name, parent, names).value_or(parent_reclaim);
    // What is below it may now hold this class rather than the plain one.
    if (node.category != Category::Other || node.reclaim != Reclaim::None)
      node.plain_below = false;
  }
}

void classify_tree(ScanTree& tree) {
  ScanNode& root = tree.root;
  root.category = Category::Other;
  root.reclaim = Reclaim::None;
  // Folders before what they hold, with a stack of our own rather than the call stack (a
  // chain of folders can be very deep); each folder's class is set before its children's.
  std::vector<ScanNode*> stack{&root};
  while (!stack.empty()) {
    ScanNode* folder = stack.back();
    stack.pop_back();
    classify_children(*folder, folder == &root);
    for (auto& child : folder->children)
      if (!child.children.empty()) stack.push_back(&child);
  }
}

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  return util::to_ascii_lower(a) == util::to_ascii_lower(b);
}

}  // namespace

std::vector<CleanupInsight> collect_insights(const ScanTree& tree, std::int64_t now) {
  std::vector<CleanupInsight> out;
  // Depth first with a stack of our own and one path text that grows and shrinks with it, so
  // a very deep chain of folders needs neither a deep call stack nor a path per level.
  struct Frame {
    const ScanNode* folder;
    std::size_t next;
    std::size_t path_length;  // of the path before this folder's name was added
    bool experiments;         // an agent's experiments: old ones are summed, not entered
    std::uint64_t stale_bytes;
    std::uint64_t stale_count;
  };
  std::string path = tree.root_path;
  std::vector<Frame> stack{{&tree.root, 0, path.size(), false, 0, 0}};
  auto item = [&](const ScanNode& node, std::uint64_t bytes, const char* kind, std::string detail) {
    out.push_back({path, node.name, bytes, kind, std::move(detail), category_text(node.category)});
  };
  // Looks at a folder whose path is `path`: reports it, or enters it.
  auto visit = [&](const ScanNode& node, std::size_t path_length) {
    if (!node.is_dir || node.bytes < kInsightFloor) return false;
    if (node.reclaim != Reclaim::None) {
      item(node, node.bytes, "reclaimable", reclaim_label(node.reclaim));
      return false;
    }
    bool agent = node.category == Category::Agent;
    if (agent && ascii_iequals(node.name, "worktrees")) {
      auto folders = folder_children(node);
      if (!folders.empty()) {
        std::uint64_t oldest = 0;
        for (const auto* f : folders)
          if (f->modified > 0 && (oldest == 0 || f->modified < oldest)) oldest = f->modified;
        std::int64_t age = 0;
        if (oldest > 0 && now - static_cast<std::int64_t>(oldest) > 0)
          age = (now - static_cast<std::int64_t>(oldest)) / 86400;
        item(node, node.bytes, "worktrees",
             std::to_string(folders.size()) + " 个工作树，最久 " + std::to_string(age) + " 天");
        return false;
      }
    }
    bool experiments =
        agent && (ascii_iequals(node.name, "experiments") || ascii_iequals(node.name, "tries"));
    stack.push_back({&node, 0, path_length, experiments, 0, 0});
    return true;
  };
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.folder->children.size()) {
      if (frame.experiments && frame.stale_count > 0 && frame.stale_bytes >= kInsightFloor)
        item(*frame.folder, frame.stale_bytes, "stale",
             std::to_string(frame.stale_count) + " 个实验超过 30 天没有改过");
      path.resize(frame.path_length);
      stack.pop_back();
      continue;
    }
    const ScanNode& child = frame.folder->children[frame.next++];
    if (frame.experiments && child.is_dir && child.modified > 0 &&
        now - static_cast<std::int64_t>(child.modified) > 2592000) {
      frame.stale_bytes += child.bytes;
      ++frame.stale_count;
      continue;
    }
    std::size_t before = path.size();
    if (path.empty() || path.back() != '/') path += '/';  // as join_path, in place
    path += child.name;
    if (!visit(child, before)) path.resize(before);  // `frame` is not used after a push
  }
  std::erase_if(out, [](const CleanupInsight& i) { return i.bytes < kInsightFloor; });
  std::stable_sort(out.begin(), out.end(), [](const CleanupInsight& a, const CleanupInsight& b) {
    return a.bytes > b.bytes;
  });
  if (out.size() > 12) out.resize(12);
  return out;
}

}  // namespace halcyra::cleanup
