// The Grep tool: file contents searched by ripgrep in three output modes (content,
// files_with_matches, count), paged, with the files of a content page recorded in the
// read-state map so that they can be edited without a separate Read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "features/agent_tools/read_state.hpp"
#include "json/record.hpp"

namespace halcyra::agent_tools {

struct AgentGrepRequest {
  std::string pattern;
  std::vector<std::string> search_paths;
  std::string output_mode;
  std::optional<bool> case_insensitive;
  std::optional<std::int64_t> head_limit;
  std::optional<std::int64_t> offset;
  std::optional<std::string> type_name;
  std::optional<std::vector<std::string>> glob_patterns;
  std::optional<bool> multiline;
  std::optional<bool> show_line_numbers;
  std::optional<std::int64_t> context_before;
  std::optional<std::int64_t> context_after;
  std::optional<std::int64_t> context;
  std::optional<std::string> max_file_size;
  std::optional<std::string> resources_path;
  std::optional<std::string> module_dir;
  std::optional<std::string> platform;
  std::optional<std::string> arch;
};

struct GrepLineMatch {
  std::int64_t line_number = 0;
  std::string line_content;
  std::string match_text;
  std::int64_t match_index = 0;
  std::int64_t match_end = 0;
};

struct GrepMatchedFile {
  std::string path;
  std::string relative_path;
  std::string preview;
  std::int64_t match_count = 0;
  std::vector<GrepLineMatch> matches;
};

struct AgentGrepResult {
  bool success = false;
  std::string message;
  std::vector<GrepMatchedFile> matched_files;
  std::int64_t total_matches = 0;
  std::int64_t total_files = 0;
  std::optional<std::int64_t> applied_limit;
  std::int64_t applied_offset = 0;
  bool has_more = false;
};

AgentGrepResult grep_failure(std::string message);

// The folder ripgrep runs in: the first search path when it is a folder, its parent when it
// is a file, else the current folder.
std::filesystem::path grep_search_root(const std::vector<std::string>& search_paths);
// The ripgrep arguments of a request (after the program).
std::vector<std::string> grep_arguments(const AgentGrepRequest& request, bool single_thread);

struct GrepRunOutput {
  // ripgrep's output as it wrote it: "name NUL" for each file (files_with_matches), "name NUL
  // count LF" (count), JSON lines (content). Names are the file system's bytes until shown.
  std::string stdout_bytes;
  std::string stderr_text;
  int status = 0;
};
// Runs ripgrep to its end, collecting both outputs (standard error made valid UTF-8). Throws
// util::Error with the locator's text or "启动 ripgrep 失败: ".
GrepRunOutput grep_run_ripgrep(const AgentGrepRequest& request, bool single_thread,
                              int stop_fd = -1);

// Interprets ripgrep's outcome for the request (status, modes, paging, read state).
AgentGrepResult grep_result_from_output(ReadStateMap& states, const AgentGrepRequest& request,
                                        const GrepRunOutput& output);

// stop_fd (the caller's leaving, platform::StopFd; -1 for none) ends ripgrep's run, as its limit
// (search::kRipgrepRunLimit) does.
AgentGrepResult grep_search(ReadStateMap& states, const AgentGrepRequest& request,
                            int stop_fd = -1);

}  // namespace halcyra::agent_tools

HALCYRA_RECORD(halcyra::agent_tools::AgentGrepRequest, "AgentGrepRequest",
               field("pattern", &T::pattern), field("searchPaths", &T::search_paths),
               field("outputMode", &T::output_mode),
               field("caseInsensitive", &T::case_insensitive),
               field("headLimit", &T::head_limit), field("offset", &T::offset),
               field("typeName", &T::type_name), field("globPatterns", &T::glob_patterns),
               field("multiline", &T::multiline),
               field("showLineNumbers", &T::show_line_numbers),
               field("contextBefore", &T::context_before),
               field("contextAfter", &T::context_after), field("context", &T::context),
               field("maxFileSize", &T::max_file_size),
               field("resourcesPath", &T::resources_path), field("moduleDir", &T::module_dir),
               field("platform", &T::platform), field("arch", &T::arch));
HALCYRA_RECORD(halcyra::agent_tools::GrepLineMatch, "GrepLineMatch",
               field("lineNumber", &T::line_number), field("lineContent", &T::line_content),
               field("matchText", &T::match_text), field("matchIndex", &T::match_index),
               field("matchEnd", &T::match_end));
HALCYRA_RECORD(halcyra::agent_tools::GrepMatchedFile, "GrepMatchedFile",
               field("path", &T::path), field("relativePath", &T::relative_path),
               field("preview", &T::preview), field("matchCount", &T::match_count),
               field("matches", &T::matches));
HALCYRA_RECORD(halcyra::agent_tools::AgentGrepResult, "AgentGrepResult",
               field("success", &T::success), field("message", &T::message),
               field("matchedFiles", &T::matched_files),
               field("totalMatches", &T::total_matches), field("totalFiles", &T::total_files),
               field("appliedLimit", &T::applied_limit),
               field("appliedOffset", &T::applied_offset), field("hasMore", &T::has_more));
