// Note search: file names and contents of a note folder, with a walk of our own (no
// ripgrep).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "search/regex.hpp"
#include "search/work.hpp"
#include "util/glob.hpp"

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

struct NoteSearchContentHit {
  std::string file_name;
  std::string file_path;
  std::string relative_path;
  std::string directory;
  std::int64_t line_number = 0;
  std::string line_content;
  std::int64_t match_column = 0;  // 1-based byte offset of the first match
};

template <class Hit>
struct NoteSearchResponse {
  bool success = false;
  std::optional<std::string> error;
  std::vector<Hit> results;
  std::optional<std::string> query;
  std::int64_t total_found = 0;
  std::int64_t search_time = 0;
  std::optional<std::string> search_path;
};
using NoteSearchFilesResponse = NoteSearchResponse<FileSearchFileHit>;
using NoteSearchContentResponse = NoteSearchResponse<NoteSearchContentHit>;

std::optional<std::filesystem::path> resolve_note_folder(
    const std::optional<std::string>& note_path, std::string& error);
std::vector<std::string> normalize_note_file_types(
    const std::optional<std::vector<std::string>>& types);
bool has_note_file_type(const std::filesystem::path& file, const std::vector<std::string>& types);
std::optional<util::GlobSet> build_note_files_exclude_set(const std::vector<std::string>& patterns);
std::optional<util::GlobSet> build_note_content_glob_set(const std::vector<std::string>& patterns,
                                                         bool exclusion);
std::optional<Regex> build_note_content_regex(const std::string& query, bool use_regex,
                                              bool whole_word, bool case_sensitive,
                                              std::string& error);

std::vector<FileSearchFileHit> note_files_search_task(const std::filesystem::path& root,
                                                      const std::vector<std::string>& types,
                                                      const std::string& lowered_query,
                                                      bool has_query,
                                                      const std::optional<util::GlobSet>& exclude,
                                                      std::size_t limit);
std::vector<NoteSearchContentHit> note_content_search_task(
    const std::filesystem::path& root, const std::optional<util::GlobSet>& exclude,
    const std::optional<util::GlobSet>& include, const Regex& matcher, std::size_t limit);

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

HALCYRA_RECORD(halcyra::search::note_search::NoteSearchContentHit, "NoteSearchContentHit",
               field("fileName", &T::file_name), field("filePath", &T::file_path),
               field("relativePath", &T::relative_path), field("directory", &T::directory),
               field("lineNumber", &T::line_number), field("lineContent", &T::line_content),
               field("matchColumn", &T::match_column));

template <class Hit>
struct halcyra::json::RecordTraits<halcyra::search::note_search::NoteSearchResponse<Hit>> {
  using T = halcyra::search::note_search::NoteSearchResponse<Hit>;
  static constexpr std::string_view name = "NoteSearchResponse";
  static constexpr auto fields = std::make_tuple(
      field("success", &T::success), field("error", &T::error), field("results", &T::results),
      field("query", &T::query), field("totalFound", &T::total_found),
      field("searchTime", &T::search_time), field("searchPath", &T::search_path));
};
