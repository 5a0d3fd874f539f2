#include "features/zulk_git/suite/commit.hpp"

#include "util/error.hpp"
#include "util/text.hpp"
#include "features/zulk_git/suite/frame.hpp"
#include "features/zulk_git/suite/repo.hpp"

namespace halcyra::zulk_git::suite {

GitArgs commit_args(const CommitOptions& options) {
  GitArgs args = {"commit", "-F", "-"};
  if (options.amend.value_or(false)) args.push_back("--amend");
  if (options.signoff.value_or(false)) args.push_back("--signoff");
  if (options.no_verify.value_or(false)) args.push_back("--no-verify");
  if (options.allow_empty.value_or(false)) args.push_back("--allow-empty");
  return args;
}

CommitResult commit_advanced(internal::StatusCache& cache, std::string_view repo_path,
                             const CommitOptions& options) {
  SuiteRepo repo = open_suite_repo(repo_path);
  if (util::trim_unicode(options.message).empty()) throw util::Error("提交信息不能为空");
  CommitResult result;
  result.previous_head = read_head_hash(repo.root);
  if (options.amend.value_or(false) && !result.previous_head)
    throw util::Error("仓库还没有任何提交，无法修改上一次提交");
  std::string output =
      run_git_noninteractive_with_input(repo.root, commit_args(options), options.message);
  drop_quick_status(cache, repo);
  result.hash = read_head_hash(repo.root).value_or("");
  result.output = std::string(util::trim_unicode(output));
  return result;
}

std::string head_message(std::string_view repo_path) {
  SuiteRepo repo = open_suite_repo(repo_path);
  if (!read_head_hash(repo.root)) return {};
  return trim_end(run_git_checked(repo.root, {"log", "-1", "--format=%B"}));
}

CommitContext commit_context(std::string_view repo_path, std::optional<std::uint64_t> max_bytes) {
  SuiteRepo repo = open_suite_repo(repo_path);
  CommitContext context;
  context.stat = run_git_checked(repo.root, {"diff", "--cached", "--stat", "--no-color"});
  std::string patch = run_git_checked(
      repo.root, {"diff", "--cached", "--no-color", "--no-ext-diff", "-M", "-U2"});
  std::tie(context.patch, context.truncated) = limit_patch(patch, max_bytes);
  if (read_head_hash(repo.root)) {
    std::string subjects = run_git_checked(repo.root, {"log", "-15", "--format=%s"});
    std::vector<std::string_view> lines = util::split(subjects, '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    for (std::string_view line : lines) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      context.recent_subjects.emplace_back(line);
    }
  }
  try {
    context.branch = std::string(
        util::trim_unicode(run_git_checked(repo.root, {"branch", "--show-current"})));
  } catch (const util::Error&) {
    context.branch.clear();  // a detached or broken HEAD has no branch to show
  }
  return context;
}

}  // namespace halcyra::zulk_git::suite
