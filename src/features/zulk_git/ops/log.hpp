// One page of the history of HEAD, newest first, with the total for paging.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/zulk_git/ops/frame.hpp"

namespace halcyra::zulk_git::ops {

struct GitLogCommit {
  std::string hash;
  std::string short_hash;
  std::string author;
  std::string email;
  std::string date;     // --date=iso
  std::string message;  // the subject line
  std::vector<std::string> parents;
  std::vector<std::string> refs;
};

struct GitLogResult {
  bool success = false;
  std::vector<GitLogCommit> commits;
  std::int64_t total = 0;
  std::int64_t page = 1;
  std::int64_t page_size = 20;
  std::optional<std::string> error;
};

struct LogPaging {
  std::int64_t page;
  std::int64_t page_size;
};

// page: 1 unless 2 or more; pageSize: 20 when not given, else clamped to 1..200.
LogPaging normalize_paging(std::optional<std::int64_t> page, std::optional<std::int64_t> page_size);
// (page − 1) × pageSize without overflow: saturates at the largest int64.
std::int64_t page_skip(LogPaging paging);

// The page's --format, given with "-z": eight NUL-ended fields a commit, so a subject holding
// "||" or any other text keeps its own fields.
inline constexpr const char* kLogFormat =
    "--format=%H%x00%h%x00%an%x00%ae%x00%ad%x00%s%x00%p%x00%D";
inline constexpr std::size_t kLogFields = 8;

// The commits of `git log -z` with kLogFormat; decorations split at ", " (a ref name never
// holds a blank, so a branch "a,b" is one ref).
std::vector<GitLogCommit> parse_log_records(std::string_view output);
std::string map_log_error(const std::string& text);
GitLogResult list_commit_page(const std::string& repo_path, LogPaging paging);

}  // namespace halcyra::zulk_git::ops

HALCYRA_RECORD(halcyra::zulk_git::ops::GitLogCommit, "GitLogCommit", field("hash", &T::hash),
               field("shortHash", &T::short_hash), field("author", &T::author),
               field("email", &T::email), field("date", &T::date), field("message", &T::message),
               field("parents", &T::parents), field("refs", &T::refs));

HALCYRA_RECORD(halcyra::zulk_git::ops::GitLogResult, "GitLogResult", field("success", &T::success),
               field("commits", &T::commits), field("total", &T::total), field("page", &T::page),
               field("pageSize", &T::page_size), field("error", &T::error));
