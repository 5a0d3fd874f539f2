// Directory listings of the explorer and the patterns of a project's .gitignore. Listings
// never fail for a file-system reason: what cannot be read contributes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::zulk_fs {

struct DirectoryTreeNode {
  std::string id;  // equal to path
  std::string name;
  std::string path;
  std::string type;  // "folder" or "file"
  std::optional<std::vector<DirectoryTreeNode>> children;
};

struct FileTreeNode {
  std::string id;  // seven fresh random characters of 0-9 and a-z
  std::string name;
  std::string path;
  std::string type;
  bool is_directory = false;
  std::optional<std::vector<FileTreeNode>> children;
};

struct DirectoryEntryInfo {
  std::string name;
  std::string path;
  bool is_directory = false;
  bool is_file = false;
  std::string type;
  json::Json children;  // [] for a folder, null otherwise
  std::int64_t size = 0;
  std::string modified_time;
  std::string created_time;
};

struct DirectoryStructureResponse {
  bool success = true;
  std::vector<DirectoryTreeNode> structure;
  std::optional<std::string> error;
};

struct FilesRecursiveResponse {
  bool success = true;
  std::vector<FileTreeNode> files;
  std::optional<std::string> error;
};

struct IgnorePatternsResponse {
  bool success = true;
  std::vector<std::string> patterns;
  std::optional<std::string> error;
};

std::vector<DirectoryTreeNode> build_directory_tree(const std::string& root);
std::vector<FileTreeNode> collect_files_recursive(const std::string& root);
std::vector<DirectoryEntryInfo> list_directory_entries(const std::string& folder);
std::vector<std::string> list_file_paths(const std::string& root);
IgnorePatternsResponse read_ignore_patterns(const std::string& project_path);

}  // namespace halcyra::zulk_fs

HALCYRA_RECORD(halcyra::zulk_fs::DirectoryTreeNode, "DirectoryTreeNode", field("id", &T::id),
               field("name", &T::name), field("path", &T::path), field("type", &T::type),
               field("children", &T::children));

HALCYRA_RECORD(halcyra::zulk_fs::FileTreeNode, "FileTreeNode", field("id", &T::id),
               field("name", &T::name), field("path", &T::path), field("type", &T::type),
               field("isDirectory", &T::is_directory), field("children", &T::children));

HALCYRA_RECORD(halcyra::zulk_fs::DirectoryEntryInfo, "DirectoryEntryInfo", field("name", &T::name),
               field("path", &T::path), field("isDirectory", &T::is_directory),
               field("isFile", &T::is_file), field("type", &T::type),
               field("children", &T::children), field("size", &T::size),
               field("modifiedTime", &T::modified_time), field("createdTime", &T::created_time));

HALCYRA_RECORD(halcyra::zulk_fs::DirectoryStructureResponse, "DirectoryStructureResponse",
               field("success", &T::success), field("structure", &T::structure),
               field("error", &T::error));

HALCYRA_RECORD(halcyra::zulk_fs::FilesRecursiveResponse, "FilesRecursiveResponse",
               field("success", &T::success), field("files", &T::files), field("error", &T::error));

HALCYRA_RECORD(halcyra::zulk_fs::IgnorePatternsResponse, "IgnorePatternsResponse",
               field("success", &T::success), field("patterns", &T::patterns),
               field("error", &T::error));
