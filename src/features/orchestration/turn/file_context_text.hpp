// The texts of the file context of a compaction-aware turn: numbered lines, the excerpt of a
// file changed on disk since the agent read it, the block of a file shown again after a
// compaction, the two reminder messages, and the files the history's tool calls touched.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace halcyra::orchestration {

inline constexpr std::size_t kChangedFilesShown = 5;
inline constexpr std::size_t kRestoredFilesShown = 5;
inline constexpr std::size_t kRestoredFileCharacters = 16000;
inline constexpr std::size_t kHydrationPaths = 100;

// Every line prefixed by its number and "|", starting at first, joined by "\n".
std::string number_lines(std::string_view text, std::size_t first);
// "File: PATH\n" and the numbered lines around the first line where the texts differ.
std::string changed_file_excerpt(std::string_view path, std::string_view recorded,
                                 std::string_view current);
std::string format_restored_file_block(std::string_view path, std::string_view content);
// One user message per list, none for an empty list.
std::vector<json::Json> changed_files_message(const std::vector<std::string>& excerpts);
std::vector<json::Json> restored_files_message(const std::vector<std::string>& blocks);

// The trimmed file paths of the successful Read, Write and Edit calls of a history, the latest
// mention first, at most 100.
std::vector<std::string> hydration_paths(const std::vector<json::Json>& messages);

}  // namespace halcyra::orchestration
