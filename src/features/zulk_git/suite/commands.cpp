#include "features/zulk_git/suite/commands.hpp"

#include "ipc/command_table.hpp"
#include "features/zulk_git/internal/status_cache.hpp"
#include "features/zulk_git/suite/commit.hpp"
#include "features/zulk_git/suite/config.hpp"
#include "features/zulk_git/suite/diff.hpp"
#include "features/zulk_git/suite/history.hpp"
#include "features/zulk_git/suite/ops.hpp"
#include "features/zulk_git/suite/overview.hpp"
#include "features/zulk_git/suite/runner.hpp"
#include "features/zulk_git/suite/stash.hpp"
#include "features/zulk_git/suite/worktree.hpp"

namespace halcyra::zulk_git::suite {

namespace {

using OptText = std::optional<std::string>;

json::Json repo_overview_command(ipc::Call& call, const std::string& repo_path) {
  return json::encode(run_git_blocking(call, [&] { return repo_overview(repo_path); }));
}

json::Json capabilities_command(ipc::Call& call, const std::string& repo_path) {
  return json::encode(
      run_git_blocking(call, [&] { return probe_git_capabilities(repo_path); }));
}

json::Json config_read_command(ipc::Call& call, const std::string& repo_path) {
  return json::encode(run_git_blocking(call, [&] { return git_config_read(repo_path); }));
}

json::Json config_write_command(ipc::Call& call, const std::string& repo_path,
                                const std::string& scope, const std::string& key,
                                const OptText& value) {
  run_git_blocking(call, [&] { write_git_config_value(repo_path, scope, key, value); });
  return nullptr;
}

// ---- working tree ------------------------------------------------------------------------

internal::StatusCache& quick_status(ipc::Call& call) { return internal::StatusCache::of(call.app); }

json::Json diff_text_command(ipc::Call& call, const std::string& repo_path,
                             const DiffRequest& request) {
  return json::encode(
      run_git_blocking(call, [&] { return git_diff_text(repo_path, request); }));
}

json::Json stage_paths_command(ipc::Call& call, const std::string& repo_path,
                               const std::vector<std::string>& paths) {
  auto& cache = quick_status(call);
  run_git_blocking(call, [&] { stage_paths(cache, repo_path, paths); });
  return nullptr;
}

json::Json unstage_paths_command(ipc::Call& call, const std::string& repo_path,
                                 const std::vector<std::string>& paths) {
  auto& cache = quick_status(call);
  run_git_blocking(call, [&] { unstage_paths(cache, repo_path, paths); });
  return nullptr;
}

json::Json discard_paths_command(ipc::Call& call, const std::string& repo_path,
                                 const std::vector<std::string>& paths,
                                 const std::vector<std::string>& untracked) {
  auto& cache = quick_status(call);
  return json::encode(run_git_blocking(
      call, [&] { return discard_paths(cache, repo_path, paths, untracked); }));
}

json::Json read_blob_command(ipc::Call& call, const std::string& repo_path, const std::string& rev,
                             const std::string& path) {
  return json::encode(run_git_blocking(call, [&] { return read_blob(repo_path, rev, path); }));
}

json::Json tree_command(ipc::Call& call, const std::string& repo_path, const std::string& rev,
                        const OptText& dir) {
  return json::encode(run_git_blocking(call, [&] { return list_tree(repo_path, rev, dir); }));
}

json::Json apply_patch_command(ipc::Call& call, const std::string& repo_path,
                               const std::string& patch, bool cached, bool reverse) {
  auto& cache = quick_status(call);
  run_git_blocking(call, [&] { apply_patch(cache, repo_path, patch, cached, reverse); });
  return nullptr;
}

json::Json stop_tracking_command(ipc::Call& call, const std::string& repo_path,
                                 const std::vector<std::string>& paths) {
  auto& cache = quick_status(call);
  run_git_blocking(call, [&] { stop_tracking(cache, repo_path, paths); });
  return nullptr;
}

json::Json add_to_gitignore_command(ipc::Call& call, const std::string& repo_path,
                                    const std::string& pattern) {
  auto& cache = quick_status(call);
  run_git_blocking(call, [&] { add_to_gitignore(cache, repo_path, pattern); });
  return nullptr;
}

json::Json restore_file_command(ipc::Call& call, const std::string& repo_path,
                                const std::string& path, const std::string& rev) {
  auto& cache = quick_status(call);
  run_git_blocking(call, [&] { restore_file(cache, repo_path, path, rev); });
  return nullptr;
}

// ---- history -------------------------------------------------------------------------------

json::Json history_command(ipc::Call& call, const std::string& repo_path,
                           const HistoryQuery& query) {
  std::optional<std::filesystem::path> graph_due;
  HistoryPage page = run_git_blocking(call, [&] {
    return git_history(repo_path, query, &CommitGraphUpkeep::of(call.app), &graph_due);
  });
  // The graph speeds up later pages; the first one is answered without waiting for it.
  if (graph_due)
    (void)call.app.runtime().blocking([root = *graph_due] { write_commit_graph(root); });
  return json::encode(page);
}

json::Json commit_info_command(ipc::Call& call, const std::string& repo_path,
                               const std::string& hash) {
  return json::encode(run_git_blocking(call, [&] { return git_commit_info(repo_path, hash); }));
}

// ---- commits -------------------------------------------------------------------------------

json::Json commit_advanced_command(ipc::Call& call, const std::string& repo_path,
                                   const CommitOptions& options) {
  auto& cache = quick_status(call);
  return json::encode(
      run_git_blocking(call, [&] { return commit_advanced(cache, repo_path, options); }));
}

json::Json head_message_command(ipc::Call& call, const std::string& repo_path) {
  return json::encode(run_git_blocking(call, [&] { return head_message(repo_path); }));
}

json::Json commit_context_command(ipc::Call& call, const std::string& repo_path,
                                  std::optional<std::uint64_t> max_bytes) {
  return json::encode(
      run_git_blocking(call, [&] { return commit_context(repo_path, max_bytes); }));
}

// ---- stash ---------------------------------------------------------------------------------

json::Json stash_list_command(ipc::Call& call, const std::string& repo_path) {
  return json::encode(run_git_blocking(call, [&] { return stash_list(repo_path); }));
}

json::Json stash_files_command(ipc::Call& call, const std::string& repo_path,
                               const std::string& reference) {
  return json::encode(
      run_git_blocking(call, [&] { return stash_files(repo_path, reference); }));
}

json::Json stash_save_command(ipc::Call& call, const std::string& repo_path,
                              const StashSaveOptions& options) {
  auto& cache = quick_status(call);
  return json::encode(
      run_git_blocking(call, [&] { return stash_save(cache, repo_path, options); }));
}

json::Json stash_apply_command(ipc::Call& call, const std::string& repo_path,
                               const std::string& reference, bool pop, bool restore_index) {
  auto& cache = quick_status(call);
  return json::encode(run_git_blocking(
      call, [&] { return stash_apply(cache, repo_path, reference, pop, restore_index); }));
}

json::Json stash_drop_command(ipc::Call& call, const std::string& repo_path,
                              const std::string& reference) {
  return json::encode(
      run_git_blocking(call, [&] { return drop_stash_entry(repo_path, reference); }));
}

json::Json stash_store_command(ipc::Call& call, const std::string& repo_path,
                               const std::string& hash, const std::string& message) {
  run_git_blocking(call, [&] { stash_store(repo_path, hash, message); });
  return nullptr;
}

json::Json stash_branch_command(ipc::Call& call, const std::string& repo_path,
                                const std::string& reference, const std::string& branch) {
  auto& cache = quick_status(call);
  run_git_blocking(call, [&] { stash_branch(cache, repo_path, reference, branch); });
  return nullptr;
}

// ---- branch-moving and stoppable operations ------------------------------------------------

json::Json reset_command(ipc::Call& call, const std::string& repo_path, const std::string& target,
                         const std::string& mode, const OptText& expected_head) {
  auto& cache = quick_status(call);
  return json::encode(run_git_blocking(
      call, [&] { return reset_branch(cache, repo_path, target, mode, expected_head); }));
}

json::Json reset_preview_command(ipc::Call& call, const std::string& repo_path,
                                 const std::string& target) {
  return json::encode(
      run_git_blocking(call, [&] { return reset_preview(repo_path, target); }));
}

json::Json squash_command(ipc::Call& call, const std::string& repo_path, const std::string& base,
                          const std::string& message, const OptText& expected_head) {
  auto& cache = quick_status(call);
  return json::encode(run_git_blocking(
      call, [&] { return squash_commits(cache, repo_path, base, message, expected_head); }));
}

json::Json undo_last_commit_command(ipc::Call& call, const std::string& repo_path,
                                    const std::string& expected_head) {
  auto& cache = quick_status(call);
  run_git_blocking(call, [&] { undo_last_commit(cache, repo_path, expected_head); });
  return nullptr;
}

json::Json merge_command(ipc::Call& call, const std::string& repo_path,
                         const MergeOptions& options) {
  auto& cache = quick_status(call);
  return json::encode(
      run_git_blocking(call, [&] { return merge_branch(cache, repo_path, options); }));
}

json::Json rebase_command(ipc::Call& call, const std::string& repo_path, const std::string& onto,
                          bool autostash) {
  auto& cache = quick_status(call);
  return json::encode(run_git_blocking(
      call, [&] { return rebase_branch(cache, repo_path, onto, autostash); }));
}

json::Json cherry_pick_command(ipc::Call& call, const std::string& repo_path,
                               const std::vector<std::string>& hashes, bool no_commit) {
  auto& cache = quick_status(call);
  return json::encode(run_git_blocking(
      call, [&] { return cherry_pick(cache, repo_path, hashes, no_commit); }));
}

json::Json revert_command(ipc::Call& call, const std::string& repo_path, const std::string& hash,
                          bool no_commit) {
  auto& cache = quick_status(call);
  return json::encode(run_git_blocking(
      call, [&] { return revert_commit(cache, repo_path, hash, no_commit); }));
}

json::Json format_patch_command(ipc::Call& call, const std::string& repo_path,
                                const std::vector<std::string>& hashes) {
  return json::encode(
      run_git_blocking(call, [&] { return format_patches(repo_path, hashes); }));
}

json::Json apply_mail_patch_command(ipc::Call& call, const std::string& repo_path,
                                    const std::string& patch, bool three_way) {
  auto& cache = quick_status(call);
  return json::encode(run_git_blocking(
      call, [&] { return apply_mail_patch(cache, repo_path, patch, three_way); }));
}

json::Json conflict_versions_command(ipc::Call& call, const std::string& repo_path,
                                     const std::string& path) {
  return json::encode(
      run_git_blocking(call, [&] { return conflict_versions(repo_path, path); }));
}

json::Json resolve_conflict_command(ipc::Call& call, const std::string& repo_path,
                                    const std::string& path, const std::string& strategy,
                                    const OptText& content) {
  auto& cache = quick_status(call);
  run_git_blocking(call, [&] { resolve_conflict(cache, repo_path, path, strategy, content); });
  return nullptr;
}

json::Json operation_control_command(ipc::Call& call, const std::string& repo_path,
                                     const std::string& action) {
  auto& cache = quick_status(call);
  return json::encode(
      run_git_blocking(call, [&] { return operation_control(cache, repo_path, action); }));
}

json::Json compare_command(ipc::Call& call, const std::string& repo_path, const std::string& base,
                           const std::string& target) {
  return json::encode(
      run_git_blocking(call, [&] { return git_compare(repo_path, base, target); }));
}

json::Json reflog_command(ipc::Call& call, const std::string& repo_path, const OptText& reference,
                          std::optional<std::uint32_t> limit) {
  return json::encode(
      run_git_blocking(call, [&] { return git_reflog(repo_path, reference, limit); }));
}

json::Json grep_command(ipc::Call& call, const std::string& repo_path, const std::string& query,
                        bool ignore_case, const OptText& rev, std::optional<std::uint32_t> limit) {
  return json::encode(run_git_blocking(
      call, [&] { return git_grep(repo_path, query, ignore_case, rev, limit); }));
}

// ---- worktrees -----------------------------------------------------------------------------

json::Json worktree_list_command(ipc::Call& call, const std::string& repo_path) {
  return json::encode(run_git_blocking(call, [&] { return worktree_list(repo_path); }));
}

json::Json worktree_add_command(ipc::Call& call, const std::string& repo_path,
                                const WorktreeAddOptions& options) {
  return json::encode(
      run_git_blocking(call, [&] { return worktree_add(repo_path, options); }));
}

json::Json worktree_remove_command(ipc::Call& call, const std::string& repo_path,
                                   const std::string& path, bool force) {
  run_git_blocking(call, [&] { worktree_remove(repo_path, path, force); });
  return nullptr;
}

json::Json worktree_move_command(ipc::Call& call, const std::string& repo_path,
                                 const std::string& path, const std::string& new_path) {
  run_git_blocking(call, [&] { worktree_move(repo_path, path, new_path); });
  return nullptr;
}

json::Json worktree_lock_command(ipc::Call& call, const std::string& repo_path,
                                 const std::string& path, bool lock, const OptText& reason) {
  run_git_blocking(call, [&] { worktree_lock(repo_path, path, lock, reason); });
  return nullptr;
}

json::Json worktree_maintain_command(ipc::Call& call, const std::string& repo_path,
                                     const std::string& action) {
  return json::encode(
      run_git_blocking(call, [&] { return worktree_maintain(repo_path, action); }));
}

}  // namespace

void register_zulk_git_suite_commands(ipc::CommandTable& table) {
  table.bind("zulkGitRepoOverview", ipc::reads<ipc::Path>("repoPath"), repo_overview_command);
  table.bind("zulkGitCapabilities", ipc::reads<ipc::Path>("repoPath"), capabilities_command);
  table.bind("zulkGitConfigRead", ipc::reads<ipc::Path>("repoPath"), config_read_command);
  table.bind(
      "zulkGitConfigWrite",
      ipc::reads<ipc::Path, std::string, std::string, OptText>("repoPath", "scope", "key", "value"),
      config_write_command);
  table.bind("zulkGitDiffText", ipc::reads<ipc::Path, DiffRequest>("repoPath", "request"),
             diff_text_command);
  table.bind("zulkGitStagePaths",
             ipc::reads<ipc::Path, std::vector<ipc::Path>>("repoPath", "paths"),
             stage_paths_command);
  table.bind("zulkGitUnstagePaths",
             ipc::reads<ipc::Path, std::vector<ipc::Path>>("repoPath", "paths"),
             unstage_paths_command);
  table.bind("zulkGitDiscardPaths",
             ipc::reads<ipc::Path, std::vector<ipc::Path>, std::vector<std::string>>(
                 "repoPath", "paths", "untracked"),
             discard_paths_command);
  table.bind("zulkGitReadBlob",
             ipc::reads<ipc::Path, std::string, ipc::Path>("repoPath", "rev", "path"),
             read_blob_command);
  table.bind("zulkGitTree",
             ipc::reads<ipc::Path, std::string, std::optional<ipc::Path>>("repoPath", "rev", "dir"),
             tree_command);
  table.bind(
      "zulkGitApplyPatch",
      ipc::reads<ipc::Path, std::string, bool, bool>("repoPath", "patch", "cached", "reverse"),
      apply_patch_command);
  table.bind("zulkGitStopTracking",
             ipc::reads<ipc::Path, std::vector<ipc::Path>>("repoPath", "paths"),
             stop_tracking_command);
  table.bind("zulkGitAddToGitignore", ipc::reads<ipc::Path, std::string>("repoPath", "pattern"),
             add_to_gitignore_command);
  table.bind("zulkGitRestoreFile",
             ipc::reads<ipc::Path, ipc::Path, std::string>("repoPath", "path", "rev"),
             restore_file_command);
  table.bind("zulkGitHistory", ipc::reads<ipc::Path, HistoryQuery>("repoPath", "query"),
             history_command);
  table.bind("zulkGitCommitInfo", ipc::reads<ipc::Path, std::string>("repoPath", "hash"),
             commit_info_command);
  table.bind("zulkGitCompare",
             ipc::reads<ipc::Path, std::string, std::string>("repoPath", "base", "target"),
             compare_command);
  table.bind("zulkGitReflog",
             ipc::reads<ipc::Path, OptText, std::optional<std::uint32_t>>("repoPath", "reference",
                                                                          "limit"),
             reflog_command);
  table.bind("zulkGitGrep",
             ipc::reads<ipc::Path, std::string, bool, OptText, std::optional<std::uint32_t>>(
                 "repoPath", "query", "ignoreCase", "rev", "limit"),
             grep_command);
  table.bind("zulkGitCommitAdvanced", ipc::reads<ipc::Path, CommitOptions>("repoPath", "options"),
             commit_advanced_command);
  table.bind("zulkGitReset",
             ipc::reads<ipc::Path, std::string, std::string, OptText>("repoPath", "target", "mode",
                                                                      "expectedHead"),
             reset_command);
  table.bind("zulkGitResetPreview", ipc::reads<ipc::Path, std::string>("repoPath", "target"),
             reset_preview_command);
  table.bind("zulkGitSquash",
             ipc::reads<ipc::Path, std::string, std::string, OptText>("repoPath", "base", "message",
                                                                      "expectedHead"),
             squash_command);
  table.bind("zulkGitUndoLastCommit",
             ipc::reads<ipc::Path, std::string>("repoPath", "expectedHead"),
             undo_last_commit_command);
  table.bind("zulkGitStashList", ipc::reads<ipc::Path>("repoPath"), stash_list_command);
  table.bind("zulkGitStashFiles", ipc::reads<ipc::Path, std::string>("repoPath", "reference"),
             stash_files_command);
  table.bind("zulkGitStashSave", ipc::reads<ipc::Path, StashSaveOptions>("repoPath", "options"),
             stash_save_command);
  table.bind("zulkGitStashApply",
             ipc::reads<ipc::Path, std::string, bool, bool>("repoPath", "reference", "pop",
                                                            "restoreIndex"),
             stash_apply_command);
  table.bind("zulkGitStashDrop", ipc::reads<ipc::Path, std::string>("repoPath", "reference"),
             stash_drop_command);
  table.bind("zulkGitStashStore",
             ipc::reads<ipc::Path, std::string, std::string>("repoPath", "hash", "message"),
             stash_store_command);
  table.bind("zulkGitStashBranch",
             ipc::reads<ipc::Path, std::string, std::string>("repoPath", "reference", "branch"),
             stash_branch_command);
  table.bind("zulkGitWorktreeList", ipc::reads<ipc::Path>("repoPath"), worktree_list_command);
  table.bind("zulkGitWorktreeAdd", ipc::reads<ipc::Path, WorktreeAddOptions>("repoPath", "options"),
             worktree_add_command);
  table.bind("zulkGitWorktreeRemove",
             ipc::reads<ipc::Path, ipc::Path, bool>("repoPath", "path", "force"),
             worktree_remove_command);
  table.bind("zulkGitWorktreeMove",
             ipc::reads<ipc::Path, ipc::Path, ipc::Path>("repoPath", "path", "newPath"),
             worktree_move_command);
  table.bind("zulkGitWorktreeLock",
             ipc::reads<ipc::Path, ipc::Path, bool, OptText>("repoPath", "path", "lock", "reason"),
             worktree_lock_command);
  table.bind("zulkGitWorktreeMaintain", ipc::reads<ipc::Path, std::string>("repoPath", "action"),
             worktree_maintain_command);
  table.bind("zulkGitMerge", ipc::reads<ipc::Path, MergeOptions>("repoPath", "options"),
             merge_command);
  table.bind("zulkGitRebase",
             ipc::reads<ipc::Path, std::string, bool>("repoPath", "onto", "autostash"),
             rebase_command);
  table.bind(
      "zulkGitCherryPick",
      ipc::reads<ipc::Path, std::vector<std::string>, bool>("repoPath", "hashes", "noCommit"),
      cherry_pick_command);
  table.bind("zulkGitRevert",
             ipc::reads<ipc::Path, std::string, bool>("repoPath", "hash", "noCommit"),
             revert_command);
  table.bind("zulkGitFormatPatch",
             ipc::reads<ipc::Path, std::vector<std::string>>("repoPath", "hashes"),
             format_patch_command);
  table.bind("zulkGitApplyMailPatch",
             ipc::reads<ipc::Path, std::string, bool>("repoPath", "patch", "threeWay"),
             apply_mail_patch_command);
  table.bind("zulkGitConflictVersions", ipc::reads<ipc::Path, ipc::Path>("repoPath", "path"),
             conflict_versions_command);
  table.bind("zulkGitResolveConflict",
             ipc::reads<ipc::Path, ipc::Path, std::string, OptText>("repoPath", "path", "strategy",
                                                                    "content"),
             resolve_conflict_command);
  table.bind("zulkGitOperationControl", ipc::reads<ipc::Path, std::string>("repoPath", "action"),
             operation_control_command);
  table.bind("zulkGitHeadMessage", ipc::reads<ipc::Path>("repoPath"), head_message_command);
  table.bind("zulkGitCommitContext",
             ipc::reads<ipc::Path, std::optional<std::uint64_t>>("repoPath", "maxBytes"),
             commit_context_command);
  register_zulk_git_ref_commands(table);
}

}  // namespace halcyra::zulk_git::suite
