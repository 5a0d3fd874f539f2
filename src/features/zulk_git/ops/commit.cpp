#include "features/zulk_git/ops/commit.hpp"

#include "app/blocking.hpp"
#include "features/zulk_git/internal/parse.hpp"

namespace halcyra::zulk_git::ops {

GitCommitResult commit_changes(internal::StatusCache& cache, const std::string& repo_path,
                               const std::string& message) {
  if (is_blank(message)) return GitCommitResult::fail("提交消息不能为空");
  cache.remove(repo_path);
  try {
    std::filesystem::path root = open_repository(repo_path);
    // Finder's .DS_Store files never go into a commit, at the root or in any folder below.
    // One glob pathspec covers both ("**/" matches no folder too), and reset, unlike restore,
    // also works before the first commit and accepts a pathspec that matches nothing; its
    // outcome is not looked at either way. The one pattern the back end gives git on purpose.
    try {
      suite::run_git_command(root, {"reset", "-q", "--", ":(glob)**/.DS_Store"}, std::nullopt,
                             suite::pathspec_patterns_env());
    } catch (const util::Error&) {
    }
    GitRunOutput out = suite::run_git_command(root, {"commit", "-m", message});
    if (out.success) {
      cache.remove(repo_path);
      return {true, out.stdout_text, internal::parse_commit_output(out.stdout_text), std::nullopt};
    }
    std::string err = failure_text(out);
    if (!is_blank(out.stderr_text) && err.find("nothing to commit") != std::string::npos)
      return {true, out.stdout_text, std::string(), std::nullopt};
    return GitCommitResult::fail(err);
  } catch (const util::Error& e) {
    return GitCommitResult::fail(e.what());
  }
}

GitPushResult push_to_remote(const std::string& repo_path, const std::optional<std::string>& remote,
                             const std::optional<std::string>& branch) {
  bool pass_branch = branch && !is_blank(*branch);
  try {
    if (remote) refuse_option_like("远程名", *remote);
    if (pass_branch) refuse_option_like("分支名", *branch);
    std::filesystem::path root = open_repository(repo_path);
    GitArgs args{"push", remote ? *remote : std::string("origin")};
    if (pass_branch) args.push_back(*branch);
    GitRunOutput out = suite::run_git_command(root, args);
    if (failed_with_marker(out)) return GitPushResult::fail(failure_text(out));
    // git reports the updated references on standard error.
    return {true, output_or_stderr(out), std::nullopt};
  } catch (const util::Error& e) {
    return GitPushResult::fail(e.what());
  }
}

GitCommitResult git_commit(app::App& app, std::string repo_path, std::string message) {
  internal::StatusCache& cache = internal::StatusCache::of(app);
  suite::GitExitScope scope(app);
  return app::run_blocking_or(
      app, [&] { return commit_changes(cache, repo_path, message); },
      [](std::string text) { return GitCommitResult::fail(std::move(text)); });
}

GitPushResult git_push(app::App& app, std::string repo_path, std::optional<std::string> remote,
                       std::optional<std::string> branch) {
  suite::GitExitScope scope(app);
  return app::run_blocking_or(
      app, [&] { return push_to_remote(repo_path, remote, branch); },
      [](std::string text) { return GitPushResult::fail(std::move(text)); });
}

GitCommitPushResult commit_and_push(app::App& app, const std::string& repo_path,
                                    const std::string& message,
                                    const std::optional<std::string>& remote,
                                    const std::optional<std::string>& branch) {
  GitCommitResult commit = git_commit(app, repo_path, message);
  if (!commit.success) return {false, std::move(commit), std::nullopt, "提交失败"};
  GitPushResult push = git_push(app, repo_path, remote, branch);
  bool ok = push.success;
  return {ok, std::move(commit), std::move(push),
          ok ? std::nullopt : std::optional<std::string>("推送失败")};
}

}  // namespace halcyra::zulk_git::ops
