#include "zulk_fs/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::zulk_fs {

namespace fs = std::filesystem;

namespace {
constexpr const char* kEmptyPaths = "路径不能为空";
constexpr const char* kTargetExists = "目标位置已存在同名文件";

void make_parent_ignoring_errors(const std::string& target) {
  fs::path parent = fs::path(target).parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  fs::create_directories(parent, ec);
}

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

void copy_one_file(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::copy_file(source, target, fs::copy_options::none, ec);
  if (ec) util::throw_os_error(ec);
}

void copy_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) util::throw_os_error(ec);
  fs::directory_iterator it(source, ec);
  if (ec) util::throw_os_error(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) util::throw_os_error(ec);
    const fs::directory_entry& entry = *it;
    fs::file_status status = entry.symlink_status(ec);
    if (ec) util::throw_os_error(ec);
    if (fs::is_symlink(status)) continue;
    fs::path child_target = target / entry.path().filename();
    if (fs::is_directory(status)) {
      copy_tree(entry.path(), child_target);
    } else {
      fs::create_directories(child_target.parent_path(), ec);
      if (ec) util::throw_os_error(ec);
      copy_one_file(entry.path(), child_target);
    }
  }
  if (ec) util::throw_os_error(ec);
}

// Copies a folder's tree, refusing a copy into the folder itself (it would never end).
void copy_folder(const std::string& source, const std::string& target) {
  if (inside(source, target)) throw util::Error("不能把文件夹复制到它自己的内部");
  copy_tree(source, target);
}

}  // namespace

bool is_directory_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// The checks copy and cut share: both paths given, the source there, the target free; then the
// target's folder is made. Throws util::Error with the refusal's text.
void prepare_transfer(const std::string& source, const std::string& target) {
  if (source.empty() || target.empty()) throw util::Error(kEmptyPaths);
  if (!util::path_exists(source)) throw util::Error("源文件不存在");
  if (util::path_exists(target)) throw util::Error(kTargetExists);
  make_parent_ignoring_errors(target);
}

}  // namespace

FileCopyResult copy_path(const std::string& source, const std::string& target) {
  FileCopyResult r{false, source, target, std::nullopt, std::nullopt};
  try {
    prepare_transfer(source, target);
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) util::throw_os_error(errno);
    if (S_ISDIR(st.st_mode))
      copy_folder(source, target);
    else
      copy_one_file(source, target);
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
    prepare_transfer(source, target);
    if (::rename(source.c_str(), target.c_str()) != 0) {
      int error = errno;
      if (error != EXDEV) util::throw_os_error(error);
      // Another file system: copy, then remove the source as far as possible.
      if (is_directory)
        copy_folder(source, target);
      else
        copy_one_file(source, target);
      std::error_code ec;
      if (is_directory)
        fs::remove_all(source, ec);
      else
        fs::remove(source, ec);
    }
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
  if (!util::path_exists(old_path)) {
    r.error = "源文件/文件夹不存在";
    return r;
  }
  if (util::path_exists(new_path)) {
    r.error = "目标位置已存在同名文件/文件夹";
    return r;
  }
  make_parent_ignoring_errors(new_path);
  if (::rename(old_path.c_str(), new_path.c_str()) != 0) {
    r.error = util::os_error_text(errno);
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
  std::string trimmed(util::trim_unicode(dir_path));
  if (trimmed.empty()) {
    r.error = "目录路径不能为空";
    return r;
  }
  std::error_code ec;
  fs::create_directories(trimmed, ec);
  if (!ec && !is_directory_following_links(trimmed))
    ec = std::make_error_code(std::errc::file_exists);
  if (ec) {
    r.error = "创建文件夹失败: " + util::os_error_text(ec);
    return r;
  }
  r.success = true;
  r.path = trimmed;
  r.message = "成功创建目录: " + trimmed;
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
  if (!util::path_exists(file_path)) {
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
  if (!util::path_exists(folder_path)) {
    r.error = "文件夹不存在";
    return r;
  }
  struct stat st {};
  if (::lstat(folder_path.c_str(), &st) != 0) {
    r.error = util::os_error_text(errno);
    return r;
  }
  if (S_ISLNK(st.st_mode)) {
    // A link to a folder goes as the link; its target stays.
    if (::unlink(folder_path.c_str()) != 0) {
      r.error = util::os_error_text(errno);
      return r;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    r.error = util::os_error_text(ENOTDIR);
    return r;
  } else {
    std::error_code ec;
    fs::remove_all(folder_path, ec);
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
