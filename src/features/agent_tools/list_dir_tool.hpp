// The ListDir tool: one project folder as an aligned table of its sub-folders (with the count
// of what lies below each) and its development files (with their sizes). Hidden entries,
// build and tool folders and other kinds of files are left out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "json/record.hpp"

namespace halcyra::agent_tools {

struct ListDirResult {
  bool success = false;
  std::string message;
  std::string data;
};

bool is_ignored_listing_dir(std::string_view name);
bool is_key_project_file(std::string_view name);
bool is_code_file_extension(std::string_view dotted_lower_extension);
// "0 bytes", "1.5 KB", "1024.0 KB", "2048.0 GB".
std::string format_file_size(std::uint64_t bytes);
// Files and folders below a folder, hidden and build folders skipped; (0, 0) when unreadable.
std::pair<std::uint64_t, std::uint64_t> count_listing_children(const std::filesystem::path& dir);

ListDirResult list_dir_core(const std::string& project_path,
                            const std::optional<std::string>& file_path);

}  // namespace halcyra::agent_tools

HALCYRA_RECORD(halcyra::agent_tools::ListDirResult, "ListDirResult",
               field("success", &T::success), field("message", &T::message),
               field("data", &T::data));
