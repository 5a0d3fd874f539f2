// Note search: file names and contents of a note folder, with a walk of our own (no
// ripgrep).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "features/search/work.hpp"
#include "util/glob.hpp"
#include "util/regex.hpp"

namespace halcyra::search::note_search {

struct NoteSearchFilesRequest {
  std::optional<std::string> query;
  std::optional<std::string> note_path;
  std::optional<std::int64_t> max_results;
  std::optional<std::vector<std::string>> file_types;
  std::optional<std::vector<std::string>> exclude_patterns;
};

struct NoteSearchContentRequest {
  std::optional<std::string> query;
  std::optional<std::string> note_path;
  std::optional<std::int64_t> max_results;
  std::optional<std::int64_t> context_lines;
  std::optional<bool> case_sensitive;
  std::optional<bool> whole_word;
  std::optional<bool> use_regex;
  std::optional<std::string> files_to_include;
  std::optional<std::string> files_to_exclude;
};

using NoteSearchContentHit = ContentHit<std::int64_t>;  // 1-based byte column of the first match
using NoteSearchFilesResponse = SearchResponse<FileSearchFileHit>;
using NoteSearchContentResponse = SearchResponse<NoteSearchContentHit>;

// The note folder: the trimmed path when it names a folder; else throws util::Error
// "笔记路径不存在或无效".
std::filesystem::path resolve_note_folder(const std::optional<std::string>& note_path);
std::vector<std::string> normalize_note_file_types(
    const std::optional<std::vector<std::string>>& types);
bool has_note_file_type(const std::filesystem::path& file, const std::vector<std::string>& types);
std::optional<util::GlobSet> build_note_files_exclude_set(const std::vector<std::string>& patterns);
std::optional<util::GlobSet> build_note_content_glob_set(const std::vector<std::string>& patterns,
                                                         bool exclusion);

std::vector<FileSearchFileHit> note_files_search_task(const std::filesystem::path& root,
                                                      const std::vector<std::string>& types,
                                                      const std::string& lowered_query,
                                                      bool has_query,
                                                      const std::optional<util::GlobSet>& exclude,
                                                      std::size_t limit);
std::vector<NoteSearchContentHit> note_content_search_task(
    const std::filesystem::path& root, const std::optional<util::GlobSet>& exclude,
    const std::optional<util::GlobSet>& include, const util::Regex& matcher, std::size_t limit);

}  // namespace halcyra::search::note_search

HALCYRA_RECORD(halcyra::search::note_search::NoteSearchFilesRequest, "NoteSearchFilesRequest",
               field("query", &T::query, kDefault), field("notePath", &T::note_path, kDefault),
               field("maxResults", &T::max_results, kDefault),
               field("fileTypes", &T::file_types, kDefault),
               field("excludePatterns", &T::exclude_patterns, kDefault));

HALCYRA_RECORD(halcyra::search::note_search::NoteSearchContentRequest, "NoteSearchContentRequest",
               field("query", &T::query, kDefault), field("notePath", &T::note_path, kDefault),
               field("maxResults", &T::max_results, kDefault),
               field("contextLines", &T::context_lines, kDefault),
               field("caseSensitive", &T::case_sensitive, kDefault),
               field("wholeWord", &T::whole_word, kDefault),
               field("useRegex", &T::use_regex, kDefault),
               field("filesToInclude", &T::files_to_include, kDefault),
               field("filesToExclude", &T::files_to_exclude, kDefault));
