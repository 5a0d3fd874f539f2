// Commit the index, push to a remote, or both in one call.
#pragma once

#include <optional>
#include <string>

#include "app/app.hpp"
#include "features/zulk_git/internal/status_cache.hpp"
#include "features/zulk_git/ops/frame.hpp"

namespace halcyra::zulk_git::ops {

struct GitCommitResult {
  bool success = false;
  std::optional<std::string> message;
  std::optional<std::string> hash;  // abbreviated hash from git's summary line, "" when none
  std::optional<std::string> error;

  static GitCommitResult fail(std::string text) {
    return {false, std::nullopt, std::nullopt, std::move(text)};
  }
};

struct GitPushResult {
  bool success = false;
  std::optional<std::string> message;
  std::optional<std::string> error;

  static GitPushResult fail(std::string text) { return {false, std::nullopt, std::move(text)}; }
};

struct GitCommitPushResult {
  bool success = false;
  GitCommitResult commit;
  std::optional<GitPushResult> push;  // none when the push was not attempted
  std::optional<std::string> error;   // "提交失败" or "推送失败"
};

GitCommitResult commit_changes(internal::StatusCache& cache, const std::string& repo_path,
                               const std::string& message);
// remote: "origin" when none; branch: passed only when given and not blank.
GitPushResult push_to_remote(const std::string& repo_path, const std::optional<std::string>& remote,
                             const std::optional<std::string>& branch);

// The asynchronous halves: each runs its body as blocking work; an abnormal end of the
// task becomes a failure record.
GitCommitResult git_commit(app::App& app, std::string repo_path, std::string message);
GitPushResult git_push(app::App& app, std::string repo_path, std::optional<std::string> remote,
                       std::optional<std::string> branch);
// Commits, and pushes only when the commit succeeded.
GitCommitPushResult commit_and_push(app::App& app, const std::string& repo_path,
                                    const std::string& message,
                                    const std::optional<std::string>& remote,
                                    const std::optional<std::string>& branch);

}  // namespace halcyra::zulk_git::ops

HALCYRA_RECORD(halcyra::zulk_git::ops::GitCommitResult, "GitCommitResult",
               field("success", &T::success), field("message", &T::message),
               field("hash", &T::hash), field("error", &T::error));

HALCYRA_RECORD(halcyra::zulk_git::ops::GitPushResult, "GitPushResult",
               field("success", &T::success), field("message", &T::message),
               field("error", &T::error));

HALCYRA_RECORD(halcyra::zulk_git::ops::GitCommitPushResult, "GitCommitPushResult",
               field("success", &T::success), field("commit", &T::commit), field("push", &T::push),
               field("error", &T::error));
