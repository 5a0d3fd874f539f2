// Project searches through ripgrep: the file finder, content search, and search and
// replace. The workers here know nothing of IPC; the commands call them on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "search/ripgrep.hpp"

namespace halcyra::search {

struct FileSearchFilesRequest {
  std::optional<std::string> query;
  std::optional<std::string> path_keyword;
  std::optional<std::int64_t> max_results;
  std::optional<std::vector<std::string>> file_types;
  std::optional<std::vector<std::string>> exclude_patterns;
  std::optional<std::string> search_path;
  std::optional<std::string> project_path;
  std::optional<std::string> resources_path;
  std::optional<std::string> module_dir;
  std::optional<std::string> platform;
  std::optional<std::string> arch;
};

struct FileSearchFileHit {
  std::string file_name;
  std::string file_path;
  std::string relative_path;
  std::string directory;
};

struct FileSearchFilesResponse {
  bool success = false;
  std::optional<std::string> error;
  std::vector<FileSearchFileHit> results;
  std::optional<std::string> query;
  std::optional<std::string> path_keyword;
  std::int64_t total_found = 0;
  std::int64_t search_time = 0;
  std::optional<std::string> search_path;
};

struct FileSearchContentRequest {
  std::optional<std::string> query;
  std::optional<std::string> files_to_include;
  std::optional<std::string> files_to_exclude;
  std::optional<std::int64_t> max_results;
  std::optional<std::int64_t> context_lines;
  std::optional<bool> case_sensitive;
  std::optional<bool> whole_word;
  std::optional<bool> use_regex;
  std::optional<std::string> search_path;
  std::optional<std::string> project_path;
  std::optional<std::string> resources_path;
  std::optional<std::string> module_dir;
  std::optional<std::string> platform;
  std::optional<std::string> arch;
};

struct FileSearchContentHit {
  std::string file_name;
  std::string file_path;
  std::string relative_path;
  std::string directory;
  std::int64_t line_number = 0;
  std::string line_content;
  std::optional<std::int64_t> match_column;
};

struct FileSearchContentResponse {
  bool success = false;
  std::optional<std::string> error;
  std::vector<FileSearchContentHit> results;
  std::optional<std::string> query;
  std::int64_t total_found = 0;
  std::int64_t search_time = 0;
  std::optional<std::string> search_path;
};

struct FileSearchReplaceRequest {
  std::optional<std::string> search_query;
  std::optional<std::string> replace_query;
  std::optional<std::string> files_to_include;
  std::optional<std::string> files_to_exclude;
  std::optional<bool> case_sensitive;
  std::optional<bool> whole_word;
  std::optional<bool> use_regex;
  std::optional<std::int64_t> max_results;
  std::optional<std::int64_t> context_lines;
  std::optional<std::string> search_path;
  std::optional<std::string> project_path;
  std::optional<std::string> resources_path;
  std::optional<std::string> module_dir;
  std::optional<std::string> platform;
  std::optional<std::string> arch;
};

struct FileReplaceResult {
  std::string file_path;
  std::string file_name;
  bool success = false;
  std::optional<std::string> error;
  std::int64_t replacements = 0;
  std::optional<std::vector<std::int64_t>> modified_lines;
};

struct FileSearchReplaceResponse {
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> message;
  std::int64_t total_files = 0;
  std::int64_t total_replacements = 0;
  std::vector<FileReplaceResult> results;
};

// Everything the content runner needs besides the root.
struct ContentSearchOptions {
  std::string text;
  std::optional<std::string> include;
  std::optional<std::string> exclude;
  std::size_t limit = 100;
  bool case_sensitive = false;
  bool whole_word = false;
  bool use_regex = false;
};

// Milliseconds since the Unix epoch.
std::int64_t now_millis();

// A hit for a relative path under the root; none when the full path has no last component.
std::optional<FileSearchFileHit> make_file_hit(const std::string& root, const std::string& relative);

// The file finder: lists with ripgrep, filters, scores and keeps the best `limit`; or the
// error text.
std::optional<std::vector<FileSearchFileHit>> ripgrep_list_files(
    const std::filesystem::path& root, const std::string& query,
    const std::optional<std::string>& path_keyword, std::size_t limit,
    const std::vector<std::string>& file_types, const std::vector<std::string>& exclude_patterns,
    const RipgrepRuntimePaths& paths, std::string& error);

// Appends "--glob" arguments for the patterns; exclusions get "!" in front.
void add_ripgrep_glob_args(std::vector<std::string>& args, const std::vector<std::string>& patterns,
                           bool exclude);

std::optional<std::vector<FileSearchContentHit>> run_ripgrep_content_search(
    const std::filesystem::path& root, const ContentSearchOptions& options,
    const RipgrepRuntimePaths& paths, std::string& error);

struct ReplaceOutcome {
  std::vector<FileReplaceResult> results;
  std::int64_t total = 0;
};

std::optional<ReplaceOutcome> replace_in_search_hits(const std::filesystem::path& root,
                                                     const ContentSearchOptions& options,
                                                     const std::string& replacement,
                                                     const RipgrepRuntimePaths& paths,
                                                     std::string& error);

}  // namespace halcyra::search

#define HALCYRA_SEARCH_OPT(key, member) field(key, &T::member, kDefault)

template <>
struct halcyra::json::RecordTraits<halcyra::search::FileSearchFilesRequest> {
  using T = halcyra::search::FileSearchFilesRequest;
  static constexpr std::string_view name = "FileSearchFilesRequest";
  static constexpr auto fields = std::make_tuple(
      HALCYRA_SEARCH_OPT("query", query), HALCYRA_SEARCH_OPT("pathKeyword", path_keyword),
      HALCYRA_SEARCH_OPT("maxResults", max_results), HALCYRA_SEARCH_OPT("fileTypes", file_types),
      HALCYRA_SEARCH_OPT("excludePatterns", exclude_patterns),
      HALCYRA_SEARCH_OPT("searchPath", search_path), HALCYRA_SEARCH_OPT("projectPath", project_path),
      HALCYRA_SEARCH_OPT("resourcesPath", resources_path),
      HALCYRA_SEARCH_OPT("moduleDir", module_dir), HALCYRA_SEARCH_OPT("platform", platform),
      HALCYRA_SEARCH_OPT("arch", arch));
};

template <>
struct halcyra::json::RecordTraits<halcyra::search::FileSearchContentRequest> {
  using T = halcyra::search::FileSearchContentRequest;
  static constexpr std::string_view name = "FileSearchContentRequest";
  static constexpr auto fields = std::make_tuple(
      HALCYRA_SEARCH_OPT("query", query), HALCYRA_SEARCH_OPT("filesToInclude", files_to_include),
      HALCYRA_SEARCH_OPT("filesToExclude", files_to_exclude),
      HALCYRA_SEARCH_OPT("maxResults", max_results),
      HALCYRA_SEARCH_OPT("contextLines", context_lines),
      HALCYRA_SEARCH_OPT("caseSensitive", case_sensitive),
      HALCYRA_SEARCH_OPT("wholeWord", whole_word), HALCYRA_SEARCH_OPT("useRegex", use_regex),
      HALCYRA_SEARCH_OPT("searchPath", search_path), HALCYRA_SEARCH_OPT("projectPath", project_path),
      HALCYRA_SEARCH_OPT("resourcesPath", resources_path),
      HALCYRA_SEARCH_OPT("moduleDir", module_dir), HALCYRA_SEARCH_OPT("platform", platform),
      HALCYRA_SEARCH_OPT("arch", arch));
};

template <>
struct halcyra::json::RecordTraits<halcyra::search::FileSearchReplaceRequest> {
  using T = halcyra::search::FileSearchReplaceRequest;
  static constexpr std::string_view name = "FileSearchReplaceRequest";
  static constexpr auto fields = std::make_tuple(
      HALCYRA_SEARCH_OPT("searchQuery", search_query),
      HALCYRA_SEARCH_OPT("replaceQuery", replace_query),
      HALCYRA_SEARCH_OPT("filesToInclude", files_to_include),
      HALCYRA_SEARCH_OPT("filesToExclude", files_to_exclude),
      HALCYRA_SEARCH_OPT("caseSensitive", case_sensitive),
      HALCYRA_SEARCH_OPT("wholeWord", whole_word), HALCYRA_SEARCH_OPT("useRegex", use_regex),
      HALCYRA_SEARCH_OPT("maxResults", max_results),
      HALCYRA_SEARCH_OPT("contextLines", context_lines),
      HALCYRA_SEARCH_OPT("searchPath", search_path), HALCYRA_SEARCH_OPT("projectPath", project_path),
      HALCYRA_SEARCH_OPT("resourcesPath", resources_path),
      HALCYRA_SEARCH_OPT("moduleDir", module_dir), HALCYRA_SEARCH_OPT("platform", platform),
      HALCYRA_SEARCH_OPT("arch", arch));
};

template <>
struct halcyra::json::RecordTraits<halcyra::search::FileSearchFileHit> {
  using T = halcyra::search::FileSearchFileHit;
  static constexpr std::string_view name = "FileSearchFileHit";
  static constexpr auto fields = std::make_tuple(
      field("fileName", &T::file_name), field("filePath", &T::file_path),
      field("relativePath", &T::relative_path), field("directory", &T::directory));
};

template <>
struct halcyra::json::RecordTraits<halcyra::search::FileSearchFilesResponse> {
  using T = halcyra::search::FileSearchFilesResponse;
  static constexpr std::string_view name = "FileSearchFilesResponse";
  static constexpr auto fields = std::make_tuple(
      field("success", &T::success), field("error", &T::error), field("results", &T::results),
      field("query", &T::query), field("pathKeyword", &T::path_keyword),
      field("totalFound", &T::total_found), field("searchTime", &T::search_time),
      field("searchPath", &T::search_path));
};

template <>
struct halcyra::json::RecordTraits<halcyra::search::FileSearchContentHit> {
  using T = halcyra::search::FileSearchContentHit;
  static constexpr std::string_view name = "FileSearchContentHit";
  static constexpr auto fields = std::make_tuple(
      field("fileName", &T::file_name), field("filePath", &T::file_path),
      field("relativePath", &T::relative_path), field("directory", &T::directory),
      field("lineNumber", &T::line_number), field("lineContent", &T::line_content),
      field("matchColumn", &T::match_column));
};

template <>
struct halcyra::json::RecordTraits<halcyra::search::FileSearchContentResponse> {
  using T = halcyra::search::FileSearchContentResponse;
  static constexpr std::string_view name = "FileSearchContentResponse";
  static constexpr auto fields = std::make_tuple(
      field("success", &T::success), field("error", &T::error), field("results", &T::results),
      field("query", &T::query), field("totalFound", &T::total_found),
      field("searchTime", &T::search_time), field("searchPath", &T::search_path));
};

template <>
struct halcyra::json::RecordTraits<halcyra::search::FileReplaceResult> {
  using T = halcyra::search::FileReplaceResult;
  static constexpr std::string_view name = "FileReplaceResult";
  static constexpr auto fields = std::make_tuple(
      field("filePath", &T::file_path), field("fileName", &T::file_name),
      field("success", &T::success), field("error", &T::error),
      field("replacements", &T::replacements), field("modifiedLines", &T::modified_lines));
};

template <>
struct halcyra::json::RecordTraits<halcyra::search::FileSearchReplaceResponse> {
  using T = halcyra::search::FileSearchReplaceResponse;
  static constexpr std::string_view name = "FileSearchReplaceResponse";
  static constexpr auto fields = std::make_tuple(
      field("success", &T::success), field("error", &T::error), field("message", &T::message),
      field("totalFiles", &T::total_files), field("totalReplacements", &T::total_replacements),
      field("results", &T::results));
};

#undef HALCYRA_SEARCH_OPT
