#include "features/zulk_git/ops/log.hpp"

#include <limits>

#include "features/zulk_git/internal/fields.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::zulk_git::ops {

namespace {

constexpr std::int64_t kMaxPageSize = 200;

// Splits at Unicode white space, dropping empty pieces.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    char32_t c = util::decode_utf8(text, pos);
    if (util::is_unicode_whitespace(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(at, pos - at));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// True when HEAD names no commit yet (a branch without commits): rev-parse exits 1 without a
// word; a HEAD that names a commit, even a missing one, is no unborn branch.
bool head_is_unborn(const std::filesystem::path& root) {
  GitRunOutput head = suite::run_git_command(root, {"rev-parse", "-q", "--verify", "HEAD"});
  return !head.success && util::trim_unicode(head.stderr_text).empty();
}

GitLogResult log_failure(LogPaging paging, std::string text) {
  return {false, {}, 0, paging.page, paging.page_size, std::move(text)};
}

}  // namespace

LogPaging normalize_paging(std::optional<std::int64_t> page,
                           std::optional<std::int64_t> page_size) {
  LogPaging paging{1, 20};
  if (page && *page >= 2) paging.page = *page;
  if (page_size) paging.page_size = *page_size < 2 ? 1 : std::min(*page_size, kMaxPageSize);
  return paging;
}

std::int64_t page_skip(LogPaging paging) {
  std::int64_t pages_before = paging.page - 1;  // page ≥ 1, so no underflow
  if (pages_before > std::numeric_limits<std::int64_t>::max() / paging.page_size)
    return std::numeric_limits<std::int64_t>::max();
  return pages_before * paging.page_size;
}

std::vector<GitLogCommit> parse_log_records(std::string_view output) {
  std::vector<GitLogCommit> commits;
  internal::FieldRecords records(output, kLogFields, '\0');
  for (std::vector<std::string_view> fields; records.next(fields);) {
    commits.push_back({std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                       std::string(fields[3]), std::string(fields[4]), std::string(fields[5]),
                       split_words(fields[6]), internal::decoration_refs(fields[7])});
  }
  return commits;
}

std::string map_log_error(const std::string& text) {
  auto has = [&](const char* phrase) { return text.find(phrase) != std::string::npos; };
  if (has("not a git repository")) return "当前目录不是一个有效的Git仓库";
  if (has("fatal: bad revision")) return "仓库中没有提交记录或无法找到提交历史";
  if (has("does not have any commits yet") || has("unknown revision") || has("ambiguous argument"))
    return "仓库为空，还没有任何提交记录";
  return text;
}

GitLogResult list_commit_page(const std::string& repo_path, LogPaging paging) {
  try {
    std::filesystem::path root = open_repository(repo_path);
    std::int64_t total = 0;
    GitRunOutput count = suite::run_git_command(root, {"rev-list", "--count", "HEAD"});
    if (count.success) {
      total = util::parse_decimal_int64(util::trim_unicode(count.stdout_text)).value_or(0);
    } else if (!head_is_unborn(root)) {
      // HEAD names a commit and the walk still failed: the history is damaged (a missing
      // commit), which is told with git's words, never as an empty history.
      return log_failure(paging, failure_text(count));
    }
    if (total <= 0) return {true, {}, 0, paging.page, paging.page_size, std::nullopt};
    // git keeps the skip in an int and wraps larger values round to an early page, so a
    // page past the end is answered here, without asking git.
    std::int64_t skip = page_skip(paging);
    if (skip >= total) return {true, {}, total, paging.page, paging.page_size, std::nullopt};
    GitRunOutput out = suite::run_git_command(
        root, {"log", "--skip=" + std::to_string(skip), "-n", std::to_string(paging.page_size),
               "-z", kLogFormat, "--date=iso"});
    if (!out.success) return log_failure(paging, map_log_error(failure_text(out)));
    return {true,        parse_log_records(out.stdout_text), total, paging.page, paging.page_size,
            std::nullopt};
  } catch (const util::Error& e) {
    return log_failure(paging, e.what());
  }
}

}  // namespace halcyra::zulk_git::ops
