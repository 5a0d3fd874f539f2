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

json::Json repo_overview_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  return json::encode(run_git_blocking(call.app, [&] { return repo_overview(repo_path); }));
}

json::Json capabilities_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  return json::encode(
      run_git_blocking(call.app, [&] { return probe_git_capabilities(repo_path); }));
}

json::Json config_read_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  return json::encode(run_git_blocking(call.app, [&] { return git_config_read(repo_path); }));
}

json::Json config_write_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto scope = call.args.get<std::string>("scope");
  auto key = call.args.get<std::string>("key");
  auto value = call.args.get<std::optional<std::string>>("value");
  run_git_blocking(call.app, [&] { write_git_config_value(repo_path, scope, key, value); });
  return nullptr;
}

// ---- working tree ------------------------------------------------------------------------

internal::StatusCache& quick_status(ipc::Call& call) { return internal::StatusCache::of(call.app); }

json::Json diff_text_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto request = call.args.get<DiffRequest>("request");
  return json::encode(
      run_git_blocking(call.app, [&] { return git_diff_text(repo_path, request); }));
}

json::Json stage_paths_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto paths = call.args.get<std::vector<std::string>>("paths");
  auto& cache = quick_status(call);
  run_git_blocking(call.app, [&] { stage_paths(cache, repo_path, paths); });
  return nullptr;
}

json::Json unstage_paths_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto paths = call.args.get<std::vector<std::string>>("paths");
  auto& cache = quick_status(call);
  run_git_blocking(call.app, [&] { unstage_paths(cache, repo_path, paths); });
  return nullptr;
}

json::Json discard_paths_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto paths = call.args.get<std::vector<std::string>>("paths");
  auto untracked = call.args.get<std::vector<std::string>>("untracked");
  auto& cache = quick_status(call);
  return json::encode(run_git_blocking(
      call.app, [&] { return discard_paths(cache, repo_path, paths, untracked); }));
}

json::Json read_blob_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto rev = call.args.get<std::string>("rev");
  auto path = call.args.get<std::string>("path");
  return json::encode(run_git_blocking(call.app, [&] { return read_blob(repo_path, rev, path); }));
}

json::Json tree_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto rev = call.args.get<std::string>("rev");
  auto dir = call.args.get<std::optional<std::string>>("dir");
  return json::encode(run_git_blocking(call.app, [&] { return list_tree(repo_path, rev, dir); }));
}

json::Json apply_patch_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto patch = call.args.get<std::string>("patch");
  auto cached = call.args.get<bool>("cached");
  auto reverse = call.args.get<bool>("reverse");
  auto& cache = quick_status(call);
  run_git_blocking(call.app, [&] { apply_patch(cache, repo_path, patch, cached, reverse); });
  return nullptr;
}

json::Json stop_tracking_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto paths = call.args.get<std::vector<std::string>>("paths");
  auto& cache = quick_status(call);
  run_git_blocking(call.app, [&] { stop_tracking(cache, repo_path, paths); });
  return nullptr;
}

json::Json add_to_gitignore_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto pattern = call.args.get<std::string>("pattern");
  auto& cache = quick_status(call);
  run_git_blocking(call.app, [&] { add_to_gitignore(cache, repo_path, pattern); });
  return nullptr;
}

json::Json restore_file_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto path = call.args.get<std::string>("path");
  auto rev = call.args.get<std::string>("rev");
  auto& cache = quick_status(call);
  run_git_blocking(call.app, [&] { restore_file(cache, repo_path, path, rev); });
  return nullptr;
}

// ---- history -------------------------------------------------------------------------------

json::Json history_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto query = call.args.get<HistoryQuery>("query");
  std::optional<std::filesystem::path> graph_due;
  HistoryPage page = run_git_blocking(call.app, [&] {
    return git_history(repo_path, query, &CommitGraphUpkeep::of(call.app), &graph_due);
  });
  // The graph speeds up later pages; the first one is answered without waiting for it.
  if (graph_due)
    (void)call.app.runtime().blocking([root = *graph_due] { write_commit_graph(root); });
  return json::encode(page);
}

json::Json commit_info_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto hash = call.args.get<std::string>("hash");
  return json::encode(run_git_blocking(call.app, [&] { return git_commit_info(repo_path, hash); }));
}

// ---- commits -------------------------------------------------------------------------------

json::Json commit_advanced_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto options = call.args.get<CommitOptions>("options");
  auto& cache = quick_status(call);
  return json::encode(
      run_git_blocking(call.app, [&] { return commit_advanced(cache, repo_path, options); }));
}

json::Json head_message_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  return json::encode(run_git_blocking(call.app, [&] { return head_message(repo_path); }));
}

json::Json commit_context_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto max_bytes = call.args.get<std::optional<std::uint64_t>>("maxBytes");
  return json::encode(
      run_git_blocking(call.app, [&] { return commit_context(repo_path, max_bytes); }));
}

// ---- stash ---------------------------------------------------------------------------------

json::Json stash_list_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  return json::encode(run_git_blocking(call.app, [&] { return stash_list(repo_path); }));
}

json::Json stash_files_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto reference = call.args.get<std::string>("reference");
  return json::encode(
      run_git_blocking(call.app, [&] { return stash_files(repo_path, reference); }));
}

json::Json stash_save_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto options = call.args.get<StashSaveOptions>("options");
  auto& cache = quick_status(call);
  return json::encode(
      run_git_blocking(call.app, [&] { return stash_save(cache, repo_path, options); }));
}

json::Json stash_apply_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto reference = call.args.get<std::string>("reference");
  auto pop = call.args.get<bool>("pop");
  auto restore_index = call.args.get<bool>("restoreIndex");
  auto& cache = quick_status(call);
  return json::encode(run_git_blocking(
      call.app, [&] { return stash_apply(cache, repo_path, reference, pop, restore_index); }));
}

json::Json stash_drop_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto reference = call.args.get<std::string>("reference");
  return json::encode(
      run_git_blocking(call.app, [&] { return drop_stash_entry(repo_path, reference); }));
}

json::Json stash_store_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto hash = call.args.get<std::string>("hash");
  auto message = call.args.get<std::string>("message");
  run_git_blocking(call.app, [&] { stash_store(repo_path, hash, message); });
  return nullptr;
}

json::Json stash_branch_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto reference = call.args.get<std::string>("reference");
  auto branch = call.args.get<std::string>("branch");
  auto& cache = quick_status(call);
  run_git_blocking(call.app, [&] { stash_branch(cache, repo_path, reference, branch); });
  return nullptr;
}

// ---- branch-moving and stoppable operations ------------------------------------------------

json::Json reset_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto target = call.args.get<std::string>("target");
  auto mode = call.args.get<std::string>("mode");
  auto expected_head = call.args.get<std::optional<std::string>>("expectedHead");
  auto& cache = quick_status(call);
  return json::encode(run_git_blocking(call.app, [&] {
    return reset_branch(cache, repo_path, target, mode, expected_head);
  }));
}

json::Json reset_preview_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto target = call.args.get<std::string>("target");
  return json::encode(
      run_git_blocking(call.app, [&] { return reset_preview(repo_path, target); }));
}

json::Json squash_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto base = call.args.get<std::string>("base");
  auto message = call.args.get<std::string>("message");
  auto expected_head = call.args.get<std::optional<std::string>>("expectedHead");
  auto& cache = quick_status(call);
  return json::encode(run_git_blocking(call.app, [&] {
    return squash_commits(cache, repo_path, base, message, expected_head);
  }));
}

json::Json undo_last_commit_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto expected_head = call.args.get<std::string>("expectedHead");
  auto& cache = quick_status(call);
  run_git_blocking(call.app, [&] { undo_last_commit(cache, repo_path, expected_head); });
  return nullptr;
}

json::Json merge_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto options = call.args.get<MergeOptions>("options");
  auto& cache = quick_status(call);
  return json::encode(
      run_git_blocking(call.app, [&] { return merge_branch(cache, repo_path, options); }));
}

json::Json rebase_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto onto = call.args.get<std::string>("onto");
  auto autostash = call.args.get<bool>("autostash");
  auto& cache = quick_status(call);
  return json::encode(run_git_blocking(
      call.app, [&] { return rebase_branch(cache, repo_path, onto, autostash); }));
}

json::Json cherry_pick_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto hashes = call.args.get<std::vector<std::string>>("hashes");
  auto no_commit = call.args.get<bool>("noCommit");
  auto& cache = quick_status(call);
  return json::encode(run_git_blocking(
      call.app, [&] { return cherry_pick(cache, repo_path, hashes, no_commit); }));
}

json::Json revert_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto hash = call.args.get<std::string>("hash");
  auto no_commit = call.args.get<bool>("noCommit");
  auto& cache = quick_status(call);
  return json::encode(run_git_blocking(
      call.app, [&] { return revert_commit(cache, repo_path, hash, no_commit); }));
}

json::Json format_patch_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto hashes = call.args.get<std::vector<std::string>>("hashes");
  return json::encode(
      run_git_blocking(call.app, [&] { return format_patches(repo_path, hashes); }));
}

json::Json apply_mail_patch_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto patch = call.args.get<std::string>("patch");
  auto three_way = call.args.get<bool>("threeWay");
  auto& cache = quick_status(call);
  return json::encode(run_git_blocking(
      call.app, [&] { return apply_mail_patch(cache, repo_path, patch, three_way); }));
}

json::Json conflict_versions_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto path = call.args.get<std::string>("path");
  return json::encode(
      run_git_blocking(call.app, [&] { return conflict_versions(repo_path, path); }));
}

json::Json resolve_conflict_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto path = call.args.get<std::string>("path");
  auto strategy = call.args.get<std::string>("strategy");
  auto content = call.args.get<std::optional<std::string>>("content");
  auto& cache = quick_status(call);
  run_git_blocking(call.app,
                   [&] { resolve_conflict(cache, repo_path, path, strategy, content); });
  return nullptr;
}

json::Json operation_control_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto action = call.args.get<std::string>("action");
  auto& cache = quick_status(call);
  return json::encode(
      run_git_blocking(call.app, [&] { return operation_control(cache, repo_path, action); }));
}

json::Json compare_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto base = call.args.get<std::string>("base");
  auto target = call.args.get<std::string>("target");
  return json::encode(
      run_git_blocking(call.app, [&] { return git_compare(repo_path, base, target); }));
}

json::Json reflog_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto reference = call.args.get<std::optional<std::string>>("reference");
  auto limit = call.args.get<std::optional<std::uint32_t>>("limit");
  return json::encode(
      run_git_blocking(call.app, [&] { return git_reflog(repo_path, reference, limit); }));
}

json::Json grep_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto query = call.args.get<std::string>("query");
  auto ignore_case = call.args.get<bool>("ignoreCase");
  auto rev = call.args.get<std::optional<std::string>>("rev");
  auto limit = call.args.get<std::optional<std::uint32_t>>("limit");
  return json::encode(run_git_blocking(
      call.app, [&] { return git_grep(repo_path, query, ignore_case, rev, limit); }));
}

// ---- worktrees -----------------------------------------------------------------------------

json::Json worktree_list_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  return json::encode(run_git_blocking(call.app, [&] { return worktree_list(repo_path); }));
}

json::Json worktree_add_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto options = call.args.get<WorktreeAddOptions>("options");
  return json::encode(
      run_git_blocking(call.app, [&] { return worktree_add(repo_path, options); }));
}

json::Json worktree_remove_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto path = call.args.get<std::string>("path");
  auto force = call.args.get<bool>("force");
  run_git_blocking(call.app, [&] { worktree_remove(repo_path, path, force); });
  return nullptr;
}

json::Json worktree_move_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto path = call.args.get<std::string>("path");
  auto new_path = call.args.get<std::string>("newPath");
  run_git_blocking(call.app, [&] { worktree_move(repo_path, path, new_path); });
  return nullptr;
}

json::Json worktree_lock_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto path = call.args.get<std::string>("path");
  auto lock = call.args.get<bool>("lock");
  auto reason = call.args.get<std::optional<std::string>>("reason");
  run_git_blocking(call.app, [&] { worktree_lock(repo_path, path, lock, reason); });
  return nullptr;
}

json::Json worktree_maintain_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto action = call.args.get<std::string>("action");
  return json::encode(
      run_git_blocking(call.app, [&] { return worktree_maintain(repo_path, action); }));
}

}  // namespace

void register_zulk_git_suite_commands(ipc::CommandTable& table) {
  table.bind("zulkGitRepoOverview", repo_overview_command);
  table.bind("zulkGitCapabilities", capabilities_command);
  table.bind("zulkGitConfigRead", config_read_command);
  table.bind("zulkGitConfigWrite", config_write_command);
  table.bind("zulkGitDiffText", diff_text_command);
  table.bind("zulkGitStagePaths", stage_paths_command);
  table.bind("zulkGitUnstagePaths", unstage_paths_command);
  table.bind("zulkGitDiscardPaths", discard_paths_command);
  table.bind("zulkGitReadBlob", read_blob_command);
  table.bind("zulkGitTree", tree_command);
  table.bind("zulkGitApplyPatch", apply_patch_command);
  table.bind("zulkGitStopTracking", stop_tracking_command);
  table.bind("zulkGitAddToGitignore", add_to_gitignore_command);
  table.bind("zulkGitRestoreFile", restore_file_command);
  table.bind("zulkGitHistory", history_command);
  table.bind("zulkGitCommitInfo", commit_info_command);
  table.bind("zulkGitCompare", compare_command);
  table.bind("zulkGitReflog", reflog_command);
  table.bind("zulkGitGrep", grep_command);
  table.bind("zulkGitCommitAdvanced", commit_advanced_command);
  table.bind("zulkGitReset", reset_command);
  table.bind("zulkGitResetPreview", reset_preview_command);
  table.bind("zulkGitSquash", squash_command);
  table.bind("zulkGitUndoLastCommit", undo_last_commit_command);
  table.bind("zulkGitStashList", stash_list_command);
  table.bind("zulkGitStashFiles", stash_files_command);
  table.bind("zulkGitStashSave", stash_save_command);
  table.bind("zulkGitStashApply", stash_apply_command);
  table.bind("zulkGitStashDrop", stash_drop_command);
  table.bind("zulkGitStashStore", stash_store_command);
  table.bind("zulkGitStashBranch", stash_branch_command);
  table.bind("zulkGitWorktreeList", worktree_list_command);
  table.bind("zulkGitWorktreeAdd", worktree_add_command);
  table.bind("zulkGitWorktreeRemove", worktree_remove_command);
  table.bind("zulkGitWorktreeMove", worktree_move_command);
  table.bind("zulkGitWorktreeLock", worktree_lock_command);
  table.bind("zulkGitWorktreeMaintain", worktree_maintain_command);
  table.bind("zulkGitMerge", merge_command);
  table.bind("zulkGitRebase", rebase_command);
  table.bind("zulkGitCherryPick", cherry_pick_command);
  table.bind("zulkGitRevert", revert_command);
  table.bind("zulkGitFormatPatch", format_patch_command);
  table.bind("zulkGitApplyMailPatch", apply_mail_patch_command);
  table.bind("zulkGitConflictVersions", conflict_versions_command);
  table.bind("zulkGitResolveConflict", resolve_conflict_command);
  table.bind("zulkGitOperationControl", operation_control_command);
  table.bind("zulkGitHeadMessage", head_message_command);
  table.bind("zulkGitCommitContext", commit_context_command);
  register_zulk_git_ref_commands(table);
}

}  // namespace halcyra::zulk_git::suite
