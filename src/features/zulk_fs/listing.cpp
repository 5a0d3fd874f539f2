#include "features/zulk_fs/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <random>

#include "app/out_of_memory.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halcyra::zulk_fs {

namespace {

// Seven characters drawn from 0-9 and a-z by the calling thread's generator.
std::string generate_node_id() {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 35);
  std::string id(7, '0');
  for (char& c : id) c = kAlphabet[pick(generator)];
  return id;
}

enum class Kind { Folder, Link, File };

struct Entry {
  std::string name;  // lossy text
  std::string raw_name;
  Kind kind;
};

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// A folder the file system cannot give (missing, not a folder, not readable) contributes
// nothing to a listing; one the process cannot read for want of memory or descriptors is the
// call's failure (the out-of-memory text for memory), so that it never reads as empty.
void fail_if_short_of_means(int error, const std::string& folder) {
  if (error == ENOMEM) app::throw_out_of_memory();
  if (error == EMFILE || error == ENFILE)
    throw util::FileError(error, "cannot read the folder " + util::to_valid_utf8(folder) + ": ");
}

// The entries of a folder in the order the system lists them; none when the file system cannot
// give it (above). A replacement's temporary of the program's own
// (util::hide_replacement_temporary) is left out; nothing is removed, so a user's file that only
// looks like one shows.
std::vector<Entry> read_folder(const std::string& folder) {
  std::vector<Entry> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.empty() ? "" : folder.c_str()),
                                          ::closedir);
  if (!dir) {
    fail_if_short_of_means(errno, folder);
    return out;
  }
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir.get());
    if (!d) {
      fail_if_short_of_means(errno, folder);
      break;
    }
    std::string raw(d->d_name);
    if (raw == "." || raw == "..") continue;
    if (util::is_replacement_temporary(raw) && util::hide_replacement_temporary(join(folder, raw)))
      continue;
    Kind kind = Kind::File;
    unsigned char type = d->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        fail_if_short_of_means(errno, folder);
        continue;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR)
      kind = Kind::Folder;
    else if (type == DT_LNK)
      kind = Kind::Link;
    out.push_back({util::to_valid_utf8(raw), std::move(raw), kind});
  }
  return out;
}

bool hidden(const Entry& e) {
  return !e.name.empty() && e.name[0] == '.';
}

std::vector<FileTreeNode> list_folder_sorted(const std::string& folder) {
  std::vector<FileTreeNode> nodes;
  for (const auto& e : read_folder(folder)) {
    if (hidden(e)) continue;
    std::string path = util::to_valid_utf8(join(folder, e.raw_name));
    FileTreeNode node;
    node.id = generate_node_id();
    node.name = e.name;
    if (e.kind == Kind::Folder) {
      node.children = list_folder_sorted(join(folder, e.raw_name));
      node.type = "folder";
      node.is_directory = true;
    } else {
      node.type = "file";
    }
    node.path = std::move(path);
    nodes.push_back(std::move(node));
  }
  std::stable_sort(nodes.begin(), nodes.end(), [](const FileTreeNode& a, const FileTreeNode& b) {
    if (a.is_directory != b.is_directory) return a.is_directory;
    return a.name < b.name;
  });
  return nodes;
}

std::string time_text(const statx_timestamp& t) {
  return util::format_rfc3339_utc_offset(static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 +
                                         t.tv_nsec);
}

}  // namespace

std::vector<DirectoryTreeNode> build_directory_tree(const std::string& root) {
  std::vector<DirectoryTreeNode> nodes;
  if (root.empty() || !util::path_exists(root)) return nodes;
  for (const auto& e : read_folder(root)) {
    if (hidden(e)) continue;
    std::string raw_path = join(root, e.raw_name);
    std::string path = util::to_valid_utf8(raw_path);
    DirectoryTreeNode node{path, e.name, path, "file", std::nullopt};
    if (e.kind == Kind::Folder) {
      node.type = "folder";
      node.children = build_directory_tree(raw_path);
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

std::vector<FileTreeNode> collect_files_recursive(const std::string& root) {
  if (root.empty() || !util::path_exists(root)) return {};
  return list_folder_sorted(root);
}

std::vector<DirectoryEntryInfo> list_directory_entries(const std::string& folder) {
  std::vector<DirectoryEntryInfo> out;
  struct stat root {};
  if (folder.empty() || ::stat(folder.c_str(), &root) != 0 || !S_ISDIR(root.st_mode)) return out;
  for (const auto& e : read_folder(folder)) {
    std::string raw_path = join(folder, e.raw_name);
    struct statx sx {};
    if (::statx(AT_FDCWD, raw_path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
                &sx) != 0) {
      fail_if_short_of_means(errno, folder);
      continue;  // gone since it was listed
    }
    DirectoryEntryInfo info;
    info.name = e.name;
    info.path = util::to_valid_utf8(raw_path);
    bool is_link = S_ISLNK(sx.stx_mode);
    info.is_directory = S_ISDIR(sx.stx_mode) && !is_link;
    info.is_file = !info.is_directory && !is_link;
    info.type = info.is_directory ? "folder" : "file";
    info.children = info.is_directory ? json::Json::array() : json::Json(nullptr);
    info.size = static_cast<std::int64_t>(sx.stx_size);
    info.modified_time = time_text(sx.stx_mtime);
    // Without a birth time the status-change time stands in.
    info.created_time = time_text((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime);
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<std::string> list_file_paths(const std::string& root) {
  std::vector<std::string> out;
  struct stat st {};
  if (root.empty() || ::stat(root.c_str(), &st) != 0) return out;
  if (!S_ISDIR(st.st_mode)) {
    out.push_back(root);
    return out;
  }
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    for (const auto& e : read_folder(folder)) {
      if (hidden(e) || e.kind == Kind::Link) continue;
      std::string path = join(folder, e.raw_name);
      if (e.kind == Kind::Folder)
        stack.push_back(std::move(path));
      else
        out.push_back(util::to_valid_utf8(path));
    }
  }
  return out;
}

IgnorePatternsResponse read_ignore_patterns(const std::string& project_path) {
  IgnorePatternsResponse r;
  std::string folder = project_path;
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  auto fail = [&r](std::string error) {
    r.success = false;
    r.error = std::move(error);
    return r;
  };
  std::string bytes;
  try {
    bytes = util::read_file(folder + "/.gitignore");
  } catch (const util::FileError& e) {
    if (e.error_number() == ENOENT) return r;  // no .gitignore: no patterns
    return fail(e.what());
  }
  if (!util::is_valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
  for (std::string_view line : util::split(bytes, '\n')) {
    std::string_view trimmed = util::trim_unicode(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    r.patterns.emplace_back(trimmed);
  }
  return r;
}

}  // namespace halcyra::zulk_fs
