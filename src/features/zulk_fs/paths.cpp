#include "features/zulk_fs/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "util/error_texts.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/files_tree.hpp"
#include "util/text.hpp"

namespace halcyra::zulk_fs {

namespace fs = std::filesystem;

namespace {
constexpr const char* kEmptyPaths = "路径不能为空";
constexpr const char* kTargetExists = "目标位置已存在同名文件";

// True when target lies inside source (or is source), both resolved as far as they exist.
bool inside(const std::string& source, const std::string& target) {
  std::error_code ec;
  fs::path s = fs::weakly_canonical(source, ec);
  if (ec) return false;
  fs::path t = fs::weakly_canonical(target, ec);
  if (ec) return false;
  auto si = s.begin(), ti = t.begin();
  for (; si != s.end(); ++si, ++ti) {
    if (si->empty()) continue;
    if (ti == t.end() || *si != *ti) return false;
  }
  return true;
}

// Whether something is at the path itself, a link (dangling or not) included.
bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The explorer's own refusal of a taken target: the facilities answer EEXIST.
[[noreturn]] void rethrow_taken(const util::FileError& e) {
  if (e.error_number() == EEXIST) throw util::Error(kTargetExists);
  throw e;
}

// A file copied through the one atomic copy: the bytes get the target's name only once they
// are all there and the source was not changed meanwhile, so a kill, a full disk or a source
// rewritten part-way leaves no file at the target. The name is taken only while it is free:
// a file that appeared there meanwhile is never overwritten. Anything but a regular file (a
// pipe, a device) has no copy.
void copy_one_file(const fs::path& source, const fs::path& target) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) util::throw_os_error(errno);
  if (!S_ISREG(st.st_mode)) util::throw_os_error(ENOTSUP);
  try {
    // Not forced to the disk (a copy never was); a crash of the process still leaves the whole
    // copy or none.
    util::copy_file_atomically(source, target,
                               util::ReplaceOptions{.flush = false, .create_only = true});
  } catch (const util::FileError& e) {
    rethrow_taken(e);
  }
}

// A link copied as a link: the same text, whatever it points to (or whether it points at all).
void copy_link(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::copy_symlink(source, target, ec);
  if (ec) util::throw_os_error(ec);
}

// A copy or a cut of a folder into the folder itself would never end.
void refuse_into_itself(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && inside(source, target))
    throw util::Error("不能把文件夹复制到它自己的内部");
}

// Copies what is at the source: a link as a link, a folder as its tree (published under the
// target's name in one step, so a failure or a kill leaves nothing there, and links in it kept
// as links), a file with its permission bits. A name taken by someone else meanwhile is
// refused and nothing is replaced.
void copy_entry(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) util::throw_os_error(errno);
  if (S_ISLNK(st.st_mode)) return copy_link(source, target);
  if (!S_ISDIR(st.st_mode)) return copy_one_file(source, target);
  refuse_into_itself(source, target);
  try {
    util::copy_tree_atomically(source, target);
  } catch (const util::FileError& e) {
    rethrow_taken(e);
  }
}

}  // namespace

bool is_directory_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// The checks copy and cut share: both paths given, the source there, the target free. Throws
// util::Error with the refusal's text.
void check_transfer(const std::string& source, const std::string& target) {
  if (source.empty() || target.empty()) throw util::Error(kEmptyPaths);
  if (!entry_exists(source)) throw util::Error("源文件不存在");
  if (entry_exists(target)) throw util::Error(kTargetExists);
}

}  // namespace

namespace {

// What a copy copies: the source itself, or, for a link, what it leads to (a link to a folder
// gives that folder's tree, one to a file its content, so the copy never shares anything with
// the original); a dangling link has nothing to copy: "源文件不存在". Links inside a copied
// folder stay links.
std::string copied_source(const std::string& source) {
  struct stat st {};
  if (source.empty() || ::lstat(source.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return source;
  std::error_code ec;
  fs::path real = fs::canonical(source, ec);
  if (ec) throw util::Error("源文件不存在");
  return real.string();
}

}  // namespace

FileCopyResult copy_path(const std::string& source, const std::string& target) {
  FileCopyResult r{false, source, target, std::nullopt, std::nullopt};
  try {
    if (source.empty() || target.empty()) throw util::Error(kEmptyPaths);
    const std::string real = copied_source(source);
    check_transfer(real, target);
    util::MadeParents parents(target);  // removed again should the copy fail
    copy_entry(real, target);
    parents.keep();
  } catch (const util::Error& e) {
    r.error = e.what();
    return r;
  }
  r.success = true;
  r.message = "文件复制成功";
  return r;
}

FileCutResult cut_path(const std::string& source, const std::string& target, std::int64_t count,
                       bool is_directory) {
  FileCutResult r{false, source, target, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  try {
    check_transfer(source, target);
    util::MadeParents parents(target);  // removed again should the cut fail
    try {
      // The name taken only while it is free, in one step: a file another program makes there
      // meanwhile (or a dangling link there) is never replaced.
      util::rename_without_replacing(source, target);
    } catch (const util::FileError& e) {
      if (e.error_number() != EXDEV) rethrow_taken(e);
      // Copied, flushed and published, then each source entry removed only as the version
      // copied: a source changed before the copy was published keeps everything (the cut is
      // refused), one changed after that keeps what changed (the cut is partial, and says so).
      refuse_into_itself(source, target);
      try {
        util::move_across_file_systems(source, target);
      } catch (const util::FileError& e) {
        rethrow_taken(e);
      }
    }
    parents.keep();
  } catch (const util::Error& e) {
    r.error = e.what();
    return r;
  }
  r.success = true;
  r.updated_files_count = count;
  r.is_directory = is_directory;
  r.message = "文件剪切成功";
  return r;
}

PathRenameResult rename_path(const std::string& old_path, const std::string& new_path,
                             std::int64_t count, bool is_directory) {
  PathRenameResult r;
  if (old_path.empty() || new_path.empty()) {
    r.error = kEmptyPaths;
    return r;
  }
  if (!entry_exists(old_path)) {
    r.error = "源文件/文件夹不存在";
    return r;
  }
  constexpr const char* kNameTaken = "目标位置已存在同名文件/文件夹";
  if (entry_exists(new_path)) {  // a dangling link holds the name too
    r.error = kNameTaken;
    return r;
  }
  util::MadeParents parents(new_path);  // removed again should the rename fail
  try {
    // In one step: a name another program takes between the look above and the rename stays
    // that program's.
    util::rename_without_replacing(old_path, new_path);
    parents.keep();
  } catch (const util::FileError& e) {
    r.error = e.error_number() == EEXIST ? std::string(kNameTaken)
                                         : util::os_error_text(e.error_number());
    return r;
  }
  r.success = true;
  r.old_path = old_path;
  r.new_path = new_path;
  r.updated_files_count = count;
  r.is_directory = is_directory;
  return r;
}

SubfolderCreateResult create_subfolder(const std::string& parent_path,
                                       const std::string& folder_name) {
  SubfolderCreateResult r;
  if (parent_path.empty() || !util::path_exists(parent_path)) {
    r.error = "父目录不存在";
    return r;
  }
  fs::path joined = fs::path(parent_path) / fs::path(folder_name);
  if (util::path_exists(joined)) {
    r.error = "文件夹已存在";
    return r;
  }
  std::error_code ec;
  fs::create_directories(joined, ec);
  if (ec) {
    r.error = util::os_error_text(ec);
    return r;
  }
  r.success = true;
  r.folder_path = util::path_text(joined);
  r.folder_name = folder_name;
  return r;
}

DirCreateResult make_dir_path(const std::string& dir_path) {
  DirCreateResult r;
  // The folder as named: "out " is another folder than "out".
  std::string given = util::name_as_given(dir_path);
  if (given.empty()) {
    r.error = "目录路径不能为空";
    return r;
  }
  std::error_code ec;
  fs::create_directories(given, ec);
  if (!ec && !is_directory_following_links(given))
    ec = std::make_error_code(std::errc::file_exists);
  if (ec) {
    r.error = "创建文件夹失败: " + util::os_error_text(ec);
    return r;
  }
  r.success = true;
  r.path = given;
  r.message = "成功创建目录: " + given;
  return r;
}

PathExistsResult check_path_exists(const std::string& file_path) {
  PathExistsResult r;
  r.file_path = file_path;
  if (file_path.empty()) {
    r.error = "filePath 不能为空";
    return r;
  }
  struct stat st {};
  if (::stat(file_path.c_str(), &st) == 0) {
    r.exists = true;
  } else {
    r.error = util::os_error_text(errno);
  }
  return r;
}

FileDeleteResult delete_one_file(const std::string& file_path) {
  FileDeleteResult r;
  if (file_path.empty()) {
    r.error = "filePath 不能为空";
    return r;
  }
  // A link counts as there even when what it points to is gone: the link is what goes.
  if (!entry_exists(file_path)) {
    r.error = "文件不存在";
    r.code = "ENOENT";
    return r;
  }
  int error = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::unlink(file_path.c_str()) == 0) {
      r.success = true;
      r.file_path = file_path;
      return r;
    }
    error = errno;
  }
  std::string details = util::os_error_text(error);
  switch (error) {
    case EPERM:
      r.code = "EPERM";
      break;
    case ENOENT:
      r.code = "ENOENT";
      break;
    case EACCES:
      r.code = "EACCES";
      break;
    case EBUSY:
      r.code = "EBUSY";
      break;
    case EISDIR:
      r.code = "EISDIR";
      break;
    default:
      break;
  }
  r.details = details;
  if (r.code == "ENOENT") {
    r.success = true;
    r.file_path = file_path;
    r.message = "文件已不存在，视为删除成功";
    return r;
  }
  std::string what, suggestion;
  if (r.code == "EBUSY") {
    what = "文件正在被使用";
    suggestion = "请关闭正在使用该文件的应用程序后重试";
  } else if (r.code == "EPERM") {
    what = "操作不被允许";
    suggestion = "文件可能被系统保护，请使用系统文件管理器删除";
  } else if (r.code == "EACCES") {
    what = "权限被拒绝";
    suggestion = "请检查文件权限，或尝试关闭正在使用该文件的应用程序";
  } else if (r.code == "EISDIR") {
    what = "目标是目录而非文件";
    suggestion = "请使用删除目录的功能";
  } else {
    what = details;
    suggestion = "请检查文件状态和权限设置";
  }
  r.error = what + ": " + file_path;
  r.suggestion = suggestion;
  return r;
}

FolderDeleteResult delete_folder_tree(const std::string& folder_path, std::int64_t count) {
  FolderDeleteResult r;
  if (folder_path.empty()) {
    r.error = "folderPath 不能为空";
    return r;
  }
  // The entry the path names, never what a link in its place points to: "link/" and
  // "link/." name the link.
  std::string entry = folder_path;
  while (entry.size() > 1 && (entry.back() == '/' || entry.ends_with("/."))) {
    entry.pop_back();
  }
  if (entry == "/" || entry == "." || entry == ".." || entry.ends_with("/..")) {
    r.error = util::os_error_text(EINVAL);
    return r;
  }
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) {
    r.error = errno == ENOENT ? std::string("文件夹不存在") : util::os_error_text(errno);
    return r;
  }
  if (S_ISLNK(st.st_mode)) {
    // A link to a folder goes as the link; its target stays.
    if (::unlink(entry.c_str()) != 0) {
      r.error = util::os_error_text(errno);
      return r;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    r.error = util::os_error_text(ENOTDIR);
    return r;
  } else {
    std::error_code ec;
    fs::remove_all(entry, ec);
    if (ec) {
      r.error = util::os_error_text(ec);
      return r;
    }
  }
  r.success = true;
  r.folder_path = folder_path;
  r.deleted_files_count = count;
  return r;
}

}  // namespace halcyra::zulk_fs
