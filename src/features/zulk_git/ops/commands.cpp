#include "features/zulk_git/ops/commands.hpp"

#include "app/blocking.hpp"
#include "ipc/command_table.hpp"
#include "util/time.hpp"
#include "features/zulk_git/ops/branch.hpp"
#include "features/zulk_git/ops/commit.hpp"
#include "features/zulk_git/ops/inspect.hpp"
#include "features/zulk_git/ops/log.hpp"
#include "features/zulk_git/ops/repo.hpp"
#include "features/zulk_git/ops/show.hpp"
#include "features/zulk_git/ops/stage.hpp"
#include "features/zulk_git/ops/status.hpp"

namespace halcyra::zulk_git::ops {

namespace {

using OptText = std::optional<std::string>;

using internal::StatusCache;

// Runs body as blocking work and encodes its record; an abnormal end of the task gives
// the record that failed(description) builds.
template <class Body, class Failed>
json::Json reply(ipc::Call& call, Body body, Failed failed) {
  suite::GitExitScope scope(call.app, suite::caller_gone_of(call));
  return json::encode(app::run_blocking_or(call.app, body, failed));
}

json::Json is_repo_command(ipc::Call& call, const std::string& repo) {
  return reply(
      call, [&] { return probe_repository(repo); },
      [](std::string e) {
        return IsRepoResult{false, std::nullopt, std::move(e)};
      });
}

template <GitOperationResult (*Body)(StatusCache&, const std::string&)>
json::Json operation_command(ipc::Call& call, const std::string& repo) {
  StatusCache& cache = StatusCache::of(call.app);
  return reply(
      call, [&] { return Body(cache, repo); },
      [](std::string e) { return GitOperationResult::fail(std::move(e)); });
}

GitOperationResult init_body(StatusCache&, const std::string& repo) {
  return init_repository(repo);
}

json::Json status_command(ipc::Call& call, const std::string& repo) {
  StatusCache& cache = StatusCache::of(call.app);
  std::int64_t now = util::unix_millis();
  if (auto hit = cached_status(cache, repo, now)) return json::encode(*hit);
  return reply(
      call, [&] { return collect_status(cache, repo, now); },
      [](std::string e) {
        return GitStatusResult{false, {}, std::move(e)};
      });
}

json::Json staged_command(ipc::Call& call, const std::string& repo) {
  return reply(
      call, [&] { return collect_staged(repo); },
      [](std::string e) {
        return GitStatusResult{false, {}, std::move(e)};
      });
}

template <GitFileOpResult (*Body)(StatusCache&, const std::string&, const std::string&)>
json::Json file_command(ipc::Call& call, const std::string& repo, const std::string& file) {
  StatusCache& cache = StatusCache::of(call.app);
  return reply(
      call, [&] { return Body(cache, repo, file); },
      [](std::string e) { return GitFileOpResult::fail(std::move(e)); });
}

// The commit and push bodies open scopes of their own, which keep this one's caller: their runs
// end once the caller is gone, as every other command's.
json::Json commit_command(ipc::Call& call, const std::string& repo, const std::string& message) {
  suite::GitExitScope scope(call.app, suite::caller_gone_of(call));
  return json::encode(git_commit(call.app, repo, message));
}

json::Json push_command(ipc::Call& call, const std::string& repo, const OptText& remote,
                        const OptText& branch) {
  suite::GitExitScope scope(call.app, suite::caller_gone_of(call));
  return json::encode(git_push(call.app, repo, remote, branch));
}

json::Json commit_push_command(ipc::Call& call, const std::string& repo, const std::string& message,
                               const OptText& remote, const OptText& branch) {
  suite::GitExitScope scope(call.app, suite::caller_gone_of(call));
  return json::encode(commit_and_push(call.app, repo, message, remote, branch));
}

json::Json log_command(ipc::Call& call, const std::string& repo, std::optional<std::int64_t> page,
                       std::optional<std::int64_t> page_size) {
  LogPaging paging = normalize_paging(page, page_size);
  return reply(
      call, [&] { return list_commit_page(repo, paging); },
      [&](std::string e) {
        return GitLogResult{false, {}, 0, paging.page, paging.page_size, std::move(e)};
      });
}

json::Json branches_command(ipc::Call& call, const std::string& repo) {
  return reply(
      call, [&] { return list_branches(repo); },
      [](std::string e) {
        return GitBranchesResult{false, {}, "", std::move(e)};
      });
}

json::Json checkout_command(ipc::Call& call, const std::string& repo, const std::string& name) {
  return reply(
      call, [&] { return checkout_branch(repo, name); },
      [](std::string e) {
        return GitCheckoutResult{false, std::nullopt, std::nullopt, std::move(e)};
      });
}

json::Json create_branch_command(ipc::Call& call, const std::string& repo, const std::string& name,
                                 std::optional<bool> checkout_if_any) {
  bool checkout = checkout_if_any.value_or(false);
  return reply(
      call, [&] { return create_branch(repo, name, checkout); },
      [](std::string e) {
        return GitCreateBranchResult{false, std::nullopt, std::nullopt, std::nullopt, std::move(e)};
      });
}

json::Json commit_details_command(ipc::Call& call, const std::string& repo,
                                  const std::string& hash) {
  return reply(
      call, [&] { return collect_commit_details(repo, hash); },
      [](std::string e) {
        return GitCommitDetailsResult{false, {}, std::move(e)};
      });
}

json::Json file_diff_command(ipc::Call& call, const std::string& repo, const std::string& hash,
                             const std::string& file) {
  return reply(
      call, [&] { return collect_file_diff(repo, hash, file); },
      [](std::string e) {
        return GitFileDiffResult{false, std::nullopt, std::move(e)};
      });
}

json::Json show_command(ipc::Call& call, const std::string& repo, const std::string& file,
                        const OptText& ref) {
  return reply(
      call, [&] { return show_file_at(repo, file, ref); },
      [](std::string e) { return GitShowResult::fail(std::move(e)); });
}

}  // namespace

void register_zulk_git_ops_commands(ipc::CommandTable& table) {
  table.bind("zulkGitIsRepo", ipc::reads<ipc::Path>("repoPath"), is_repo_command);
  table.bind("zulkGitInit", ipc::reads<ipc::Path>("repoPath"), operation_command<init_body>);
  table.bind("zulkGitStatus", ipc::reads<ipc::Path>("repoPath"), status_command);
  table.bind("zulkGitStaged", ipc::reads<ipc::Path>("repoPath"), staged_command);
  table.bind("zulkGitStage", ipc::reads<ipc::Path, ipc::Path>("repoPath", "filePath"),
             file_command<stage_file>);
  table.bind("zulkGitUnstage", ipc::reads<ipc::Path, ipc::Path>("repoPath", "filePath"),
             file_command<unstage_file>);
  table.bind("zulkGitUnstageAll", ipc::reads<ipc::Path>("repoPath"),
             operation_command<unstage_all>);
  table.bind("zulkGitDiscard", ipc::reads<ipc::Path, ipc::Path>("repoPath", "filePath"),
             file_command<discard_file>);
  table.bind("zulkGitDiscardAll", ipc::reads<ipc::Path>("repoPath"),
             operation_command<discard_all>);
  table.bind("zulkGitCommit", ipc::reads<ipc::Path, std::string>("repoPath", "message"),
             commit_command);
  table.bind("zulkGitPush", ipc::reads<ipc::Path, OptText, OptText>("repoPath", "remote", "branch"),
             push_command);
  table.bind("zulkGitCommitPush",
             ipc::reads<ipc::Path, std::string, OptText, OptText>("repoPath", "message", "remote",
                                                                  "branch"),
             commit_push_command);
  table.bind("zulkGitLog",
             ipc::reads<ipc::Path, std::optional<std::int64_t>, std::optional<std::int64_t>>(
                 "repoPath", "page", "pageSize"),
             log_command);
  table.bind("zulkGitBranches", ipc::reads<ipc::Path>("repoPath"), branches_command);
  table.bind("zulkGitCheckout", ipc::reads<ipc::Path, std::string>("repoPath", "branchName"),
             checkout_command);
  table.bind(
      "zulkGitCreateBranch",
      ipc::reads<ipc::Path, std::string, std::optional<bool>>("repoPath", "branchName", "checkout"),
      create_branch_command);
  table.bind("zulkGitCommitDetails", ipc::reads<ipc::Path, std::string>("repoPath", "commitHash"),
             commit_details_command);
  table.bind("zulkGitFileDiff",
             ipc::reads<ipc::Path, std::string, ipc::Path>("repoPath", "commitHash", "filePath"),
             file_diff_command);
  table.bind("zulkGitShow",
             ipc::reads<ipc::Path, ipc::Path, OptText>("repoPath", "filePath", "ref"),
             show_command);
}

}  // namespace halcyra::zulk_git::ops
