#include "features/zulk_git/ops/frame.hpp"

#include <system_error>

#include "util/text.hpp"
#include "features/zulk_git/suite/frame.hpp"
#include "features/zulk_git/suite/repo.hpp"

namespace halcyra::zulk_git::ops {

std::string failure_text(const GitRunOutput& out) {
  std::string_view err = util::trim_unicode(out.stderr_text);
  if (!err.empty()) return std::string(err);
  return std::string(util::trim_unicode(out.stdout_text));
}

bool has_error_marker(const GitRunOutput& out) {
  return suite::looks_like_git_error(out.stderr_text);
}

bool failed_with_marker(const GitRunOutput& out) {
  return has_error_marker(out) || !out.success;
}

bool is_blank(std::string_view text) {
  return util::trim_unicode(text).empty();
}

std::string output_or_stderr(const GitRunOutput& out) {
  return is_blank(out.stdout_text) ? out.stderr_text : out.stdout_text;
}

std::string output_or(const GitRunOutput& out, std::string_view fallback) {
  return is_blank(out.stdout_text) ? std::string(fallback) : out.stdout_text;
}

bool path_arg_exists(std::string_view repo_path) {
  const std::string folder = suite::without_extended_path_prefix(repo_path);
  if (folder.empty()) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(folder), ec);
}

std::filesystem::path open_repository(std::string_view repo_path) {
  return suite::open_suite_repo(repo_path).root;
}

void refuse_option_like(std::string_view what, std::string_view value) {
  if (!value.empty() && value.front() == '-')
    throw util::Error("非法" + std::string(what) + "（不能以 - 开头）: " + std::string(value));
}

}  // namespace halcyra::zulk_git::ops
