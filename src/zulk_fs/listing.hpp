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
  std::string id;  // a fresh generate_node_id value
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

template <>
struct halcyra::json::RecordTraits<halcyra::zulk_fs::DirectoryTreeNode> {
  using T = halcyra::zulk_fs::DirectoryTreeNode;
  static constexpr std::string_view name = "DirectoryTreeNode";
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("name", &T::name), field("path", &T::path),
                      field("type", &T::type), field("children", &T::children));
};

template <>
struct halcyra::json::RecordTraits<halcyra::zulk_fs::FileTreeNode> {
  using T = halcyra::zulk_fs::FileTreeNode;
  static constexpr std::string_view name = "FileTreeNode";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("path", &T::path),
      field("type", &T::type), field("isDirectory", &T::is_directory),
      field("children", &T::children));
};

template <>
struct halcyra::json::RecordTraits<halcyra::zulk_fs::DirectoryEntryInfo> {
  using T = halcyra::zulk_fs::DirectoryEntryInfo;
  static constexpr std::string_view name = "DirectoryEntryInfo";
  static constexpr auto fields = std::make_tuple(
      field("name", &T::name), field("path", &T::path), field("isDirectory", &T::is_directory),
      field("isFile", &T::is_file), field("type", &T::type), field("children", &T::children),
      field("size", &T::size), field("modifiedTime", &T::modified_time),
      field("createdTime", &T::created_time));
};

template <>
struct halcyra::json::RecordTraits<halcyra::zulk_fs::DirectoryStructureResponse> {
  using T = halcyra::zulk_fs::DirectoryStructureResponse;
  static constexpr std::string_view name = "DirectoryStructureResponse";
  static constexpr auto fields = std::make_tuple(
      field("success", &T::success), field("structure", &T::structure), field("error", &T::error));
};

template <>
struct halcyra::json::RecordTraits<halcyra::zulk_fs::FilesRecursiveResponse> {
  using T = halcyra::zulk_fs::FilesRecursiveResponse;
  static constexpr std::string_view name = "FilesRecursiveResponse";
  static constexpr auto fields = std::make_tuple(
      field("success", &T::success), field("files", &T::files), field("error", &T::error));
};

template <>
struct halcyra::json::RecordTraits<halcyra::zulk_fs::IgnorePatternsResponse> {
  using T = halcyra::zulk_fs::IgnorePatternsResponse;
  static constexpr std::string_view name = "IgnorePatternsResponse";
  static constexpr auto fields = std::make_tuple(
      field("success", &T::success), field("patterns", &T::patterns), field("error", &T::error));
};
