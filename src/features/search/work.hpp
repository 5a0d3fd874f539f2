// Project searches through ripgrep: the file finder, content search, and search and
// replace. The workers here know nothing of IPC; the commands call them as blocking work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "features/search/ripgrep.hpp"
#include "util/shown_name.hpp"
#include "util/error.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace halcyra::search {

// The keys every project search request ends with: the root (searchPath, else projectPath)
// and where the packaged ripgrep lies.
struct SearchLocation : RipgrepRuntimePaths {
  std::optional<std::string> search_path;
  std::optional<std::string> project_path;
};

struct FileSearchFilesRequest : SearchLocation {
  std::optional<std::string> query;
  std::optional<std::string> path_keyword;
  std::optional<std::int64_t> max_results;
  std::optional<std::vector<std::string>> file_types;
  std::optional<std::vector<std::string>> exclude_patterns;
};

// The options of content search and of search and replace (which names its text
// searchQuery and adds replaceQuery).
struct ContentSearchFields : SearchLocation {
  std::optional<std::string> query;
  std::optional<std::string> files_to_include;
  std::optional<std::string> files_to_exclude;
  std::optional<std::int64_t> max_results;
  std::optional<std::int64_t> context_lines;
  std::optional<bool> case_sensitive;
  std::optional<bool> whole_word;
  std::optional<bool> use_regex;
};

struct FileSearchContentRequest : ContentSearchFields {};

struct FileSearchReplaceRequest : ContentSearchFields {
  std::optional<std::string> replace_query;
};

struct FileSearchFileHit {
  std::string file_name;
  std::string file_path;
  std::string relative_path;
  std::string directory;
};

// A matching line. The project search gives the 0-based column ripgrep reports when it
// reports one; the note search always gives a 1-based byte column.
template <class Column>
struct ContentHit {
  std::string file_name;
  std::string file_path;
  std::string relative_path;
  std::string directory;
  std::int64_t line_number = 0;
  std::string line_content;
  Column match_column{};
  // The project search's file as the file system names it, which a replace acts on; the names
  // above are its shown text (shown_name). Not sent.
  std::string real_path;
};
using FileSearchContentHit = ContentHit<std::optional<std::int64_t>>;

// The reply of the searches: the hits, or the failure's text with no hits.
template <class Hit>
struct SearchResponse {
  bool success = false;
  std::optional<std::string> error;
  std::vector<Hit> results;
  std::optional<std::string> query;
  std::int64_t total_found = 0;
  std::int64_t search_time = 0;
  std::optional<std::string> search_path;
};
using FileSearchContentResponse = SearchResponse<FileSearchContentHit>;

// The file finder's reply, which also echoes pathKeyword.
struct FileSearchFilesResponse : SearchResponse<FileSearchFileHit> {
  std::optional<std::string> path_keyword;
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

// The search text as a pattern: escaped unless use_regex, wrapped in word boundaries for
// whole_word, then made case-insensitive unless case_sensitive.
std::string build_search_pattern(std::string_view text, bool use_regex, bool whole_word,
                                 bool case_sensitive);

// The pattern of the options as a regular expression. Throws util::Error
// "正则表达式无效: regex parse error ...".
util::Regex compile_search_regex(const std::string& text, bool use_regex, bool whole_word,
                                 bool case_sensitive);

// The failure a search answers when the matcher fails on a line (a match limit reached):
// util::Error "正则表达式匹配失败: regex match failed: MESSAGE".
util::Error matcher_failure(const util::Error& cause);

// The comma-separated patterns of a text, each trimmed, blank ones left out.
std::vector<std::string> split_pattern_list(std::string_view text);

// A name or path as the file system has it is shown as text by util::shown_name (a backslash
// and a line feed are parts of a name here).
using util::shown_name;

// A hit for a relative path under the root, both as the file system has them, the hit's texts
// shown (shown_name); none when the full path has no last component.
std::optional<FileSearchFileHit> make_file_hit(const std::string& root,
                                               const std::string& relative);

// The file finder: lists with ripgrep, filters, scores and keeps the best `limit`. Throws
// util::Error with the failure's text. stop_fd (the caller's leaving, platform::StopFd; -1 for
// none) and kRipgrepRunLimit end ripgrep's run (run_lines_in_folder).
std::vector<FileSearchFileHit> ripgrep_list_files(const std::filesystem::path& root,
                                                  const std::string& query,
                                                  const std::optional<std::string>& path_keyword,
                                                  std::size_t limit,
                                                  const std::vector<std::string>& file_types,
                                                  const std::vector<std::string>& exclude_patterns,
                                                  const RipgrepRuntimePaths& paths,
                                                  int stop_fd = -1);

// Appends "--glob" arguments for the patterns; exclusions get "!" in front.
void add_ripgrep_glob_args(std::vector<std::string>& args, const std::vector<std::string>& patterns,
                           bool exclude);

// The arguments the content runner gives ripgrep for these options (the root is ".").
std::vector<std::string> ripgrep_content_search_args(const ContentSearchOptions& options);

// The hits' JSON array as their records write it (the same members in the same order),
// written straight from the hits instead of through a tree of each, carried as
// json::raw_json: a content search's reply holds up to maxResults hits, and their trees were
// most of its own time.
json::Json content_hits_json(const std::vector<FileSearchContentHit>& hits);

// Throws util::Error with the failure's text; stop_fd and the limit as for ripgrep_list_files.
std::vector<FileSearchContentHit> run_ripgrep_content_search(const std::filesystem::path& root,
                                                             const ContentSearchOptions& options,
                                                             const RipgrepRuntimePaths& paths,
                                                             int stop_fd = -1);

struct ReplaceOutcome {
  std::vector<FileReplaceResult> results;
  std::int64_t total = 0;
};

// Replaces in the lines content search finds; a file that cannot be read or written is
// reported in its own result. Throws util::Error when the search or the pattern fails, the
// matcher's failure on any found line included, before any file is written.
// A file changed by another program between its read and the rename of its rewrite is not
// replaced: its result fails with "写入文件失败: 文件在读取后已被其他程序修改: PATH".
ReplaceOutcome replace_in_search_hits(const std::filesystem::path& root,
                                      const ContentSearchOptions& options,
                                      const std::string& replacement,
                                      const RipgrepRuntimePaths& paths);

// The steps of one file's rewrite: read, its lines replaced in memory, its new content written
// beside it (the rename next).
enum class ReplaceStep { read, replaced, written };
namespace detail {
// For the tests that let another program save the file at each step; the program sets none.
void set_replace_hook_for_tests(void (*hook)(ReplaceStep step, const std::string& path));
}  // namespace detail

}  // namespace halcyra::search

HALCYRA_RECORD(halcyra::search::FileSearchFilesRequest, "FileSearchFilesRequest",
               field("query", &T::query, kDefault),
               field("pathKeyword", &T::path_keyword, kDefault),
               field("maxResults", &T::max_results, kDefault),
               field("fileTypes", &T::file_types, kDefault),
               field("excludePatterns", &T::exclude_patterns, kDefault),
               field("searchPath", &T::search_path, kDefault),
               field("projectPath", &T::project_path, kDefault),
               field("resourcesPath", &T::resources_path, kDefault),
               field("moduleDir", &T::module_dir, kDefault),
               field("platform", &T::platform, kDefault), field("arch", &T::arch, kDefault));

HALCYRA_RECORD(halcyra::search::FileSearchContentRequest, "FileSearchContentRequest",
               field("query", &T::query, kDefault),
               field("filesToInclude", &T::files_to_include, kDefault),
               field("filesToExclude", &T::files_to_exclude, kDefault),
               field("maxResults", &T::max_results, kDefault),
               field("contextLines", &T::context_lines, kDefault),
               field("caseSensitive", &T::case_sensitive, kDefault),
               field("wholeWord", &T::whole_word, kDefault),
               field("useRegex", &T::use_regex, kDefault),
               field("searchPath", &T::search_path, kDefault),
               field("projectPath", &T::project_path, kDefault),
               field("resourcesPath", &T::resources_path, kDefault),
               field("moduleDir", &T::module_dir, kDefault),
               field("platform", &T::platform, kDefault), field("arch", &T::arch, kDefault));

// The same options as content search in another order, the text named searchQuery.
HALCYRA_RECORD(halcyra::search::FileSearchReplaceRequest, "FileSearchReplaceRequest",
               field("searchQuery", &T::query, kDefault),
               field("replaceQuery", &T::replace_query, kDefault),
               field("filesToInclude", &T::files_to_include, kDefault),
               field("filesToExclude", &T::files_to_exclude, kDefault),
               field("caseSensitive", &T::case_sensitive, kDefault),
               field("wholeWord", &T::whole_word, kDefault),
               field("useRegex", &T::use_regex, kDefault),
               field("maxResults", &T::max_results, kDefault),
               field("contextLines", &T::context_lines, kDefault),
               field("searchPath", &T::search_path, kDefault),
               field("projectPath", &T::project_path, kDefault),
               field("resourcesPath", &T::resources_path, kDefault),
               field("moduleDir", &T::module_dir, kDefault),
               field("platform", &T::platform, kDefault), field("arch", &T::arch, kDefault));

HALCYRA_RECORD(halcyra::search::FileSearchFileHit, "FileSearchFileHit",
               field("fileName", &T::file_name), field("filePath", &T::file_path),
               field("relativePath", &T::relative_path), field("directory", &T::directory));

template <class Column>
struct halcyra::json::RecordTraits<halcyra::search::ContentHit<Column>> {
  using T = halcyra::search::ContentHit<Column>;
  static constexpr std::string_view name = "ContentHit";
  static constexpr auto fields =
      std::make_tuple(field("fileName", &T::file_name), field("filePath", &T::file_path),
                      field("relativePath", &T::relative_path), field("directory", &T::directory),
                      field("lineNumber", &T::line_number), field("lineContent", &T::line_content),
                      field("matchColumn", &T::match_column));
};

template <class Hit>
struct halcyra::json::RecordTraits<halcyra::search::SearchResponse<Hit>> {
  using T = halcyra::search::SearchResponse<Hit>;
  static constexpr std::string_view name = "SearchResponse";
  static constexpr auto fields = std::make_tuple(
      field("success", &T::success), field("error", &T::error), field("results", &T::results),
      field("query", &T::query), field("totalFound", &T::total_found),
      field("searchTime", &T::search_time), field("searchPath", &T::search_path));
};

HALCYRA_RECORD(halcyra::search::FileSearchFilesResponse, "FileSearchFilesResponse",
               field("success", &T::success), field("error", &T::error),
               field("results", &T::results), field("query", &T::query),
               field("pathKeyword", &T::path_keyword), field("totalFound", &T::total_found),
               field("searchTime", &T::search_time), field("searchPath", &T::search_path));

HALCYRA_RECORD(halcyra::search::FileReplaceResult, "FileReplaceResult",
               field("filePath", &T::file_path), field("fileName", &T::file_name),
               field("success", &T::success), field("error", &T::error),
               field("replacements", &T::replacements), field("modifiedLines", &T::modified_lines));

HALCYRA_RECORD(halcyra::search::FileSearchReplaceResponse, "FileSearchReplaceResponse",
               field("success", &T::success), field("error", &T::error),
               field("message", &T::message), field("totalFiles", &T::total_files),
               field("totalReplacements", &T::total_replacements), field("results", &T::results));
