// Copying, moving, renaming, creating, testing and deleting paths for the explorer. Every
// worker answers its reply record, failures included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace halcyra::zulk_fs {

struct FileCopyResult {
  bool success = false;
  std::string source_path;
  std::string target_path;
  std::optional<std::string> message;
  std::optional<std::string> error;
};

struct FileCutResult {
  bool success = false;
  std::string source_path;
  std::string target_path;
  std::optional<std::int64_t> updated_files_count;
  std::optional<bool> is_directory;
  std::optional<std::string> message;
  std::optional<std::string> error;
};

struct PathRenameResult {
  bool success = false;
  std::optional<std::string> old_path;
  std::optional<std::string> new_path;
  std::optional<std::int64_t> updated_files_count;
  std::optional<bool> is_directory;
  std::optional<std::string> error;
};

struct SubfolderCreateResult {
  bool success = false;
  std::optional<std::string> folder_path;
  std::optional<std::string> folder_name;
  std::optional<std::string> error;
};

struct DirCreateResult {
  bool success = false;
  std::optional<std::string> path;
  std::optional<std::string> message;
  std::optional<std::string> error;
};

struct PathExistsResult {
  bool success = true;
  bool exists = false;
  std::string file_path;
  std::optional<std::string> error;
};

struct FileDeleteResult {
  bool success = false;
  std::optional<std::string> file_path;
  std::optional<std::string> message;
  std::optional<std::string> error;
  std::optional<std::string> suggestion;
  std::optional<std::string> code;
  std::optional<std::string> details;
};

struct FolderDeleteResult {
  bool success = false;
  std::optional<std::string> folder_path;
  std::optional<std::int64_t> deleted_files_count;
  std::optional<std::string> error;
};

// Whether the path names a folder, links followed; false when its metadata cannot be read.
bool is_directory_following_links(const std::string& path);

FileCopyResult copy_path(const std::string& source, const std::string& target);
FileCutResult cut_path(const std::string& source, const std::string& target, std::int64_t count,
                       bool is_directory);
PathRenameResult rename_path(const std::string& old_path, const std::string& new_path,
                             std::int64_t count, bool is_directory);
SubfolderCreateResult create_subfolder(const std::string& parent_path,
                                       const std::string& folder_name);
DirCreateResult make_dir_path(const std::string& dir_path);
PathExistsResult check_path_exists(const std::string& file_path);

FileDeleteResult delete_one_file(const std::string& file_path);
FolderDeleteResult delete_folder_tree(const std::string& folder_path, std::int64_t count);

}  // namespace halcyra::zulk_fs

HALCYRA_RECORD(halcyra::zulk_fs::FileCopyResult, "FileCopyResult", field("success", &T::success),
               field("source_path", &T::source_path), field("target_path", &T::target_path),
               field("message", &T::message), field("error", &T::error));

HALCYRA_RECORD(halcyra::zulk_fs::FileCutResult, "FileCutResult", field("success", &T::success),
               field("source_path", &T::source_path), field("target_path", &T::target_path),
               field("updated_files_count", &T::updated_files_count),
               field("is_directory", &T::is_directory), field("message", &T::message),
               field("error", &T::error));

HALCYRA_RECORD(halcyra::zulk_fs::PathRenameResult, "PathRenameResult",
               field("success", &T::success), field("old_path", &T::old_path),
               field("new_path", &T::new_path),
               field("updated_files_count", &T::updated_files_count),
               field("is_directory", &T::is_directory), field("error", &T::error));

HALCYRA_RECORD(halcyra::zulk_fs::SubfolderCreateResult, "SubfolderCreateResult",
               field("success", &T::success), field("folder_path", &T::folder_path),
               field("folder_name", &T::folder_name), field("error", &T::error));

HALCYRA_RECORD(halcyra::zulk_fs::DirCreateResult, "DirCreateResult", field("success", &T::success),
               field("path", &T::path), field("message", &T::message), field("error", &T::error));

HALCYRA_RECORD(halcyra::zulk_fs::PathExistsResult, "PathExistsResult",
               field("success", &T::success), field("exists", &T::exists),
               field("file_path", &T::file_path), field("error", &T::error));

HALCYRA_RECORD(halcyra::zulk_fs::FileDeleteResult, "FileDeleteResult",
               field("success", &T::success), field("file_path", &T::file_path),
               field("message", &T::message), field("error", &T::error),
               field("suggestion", &T::suggestion), field("code", &T::code),
               field("details", &T::details));

HALCYRA_RECORD(halcyra::zulk_fs::FolderDeleteResult, "FolderDeleteResult",
               field("success", &T::success), field("folder_path", &T::folder_path),
               field("deleted_files_count", &T::deleted_files_count), field("error", &T::error));
