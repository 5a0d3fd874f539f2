// The IPC bindings of the reference, remote, git-flow, submodule, subtree and LFS commands.
// Each reads its arguments one by one in the order the front end's contract lists them, then
// runs the command's work as blocking work.
#include "features/zulk_git/suite/commands.hpp"

#include "ipc/command_table.hpp"
#include "features/zulk_git/internal/status_cache.hpp"
#include "features/zulk_git/suite/flow.hpp"
#include "features/zulk_git/suite/lfs.hpp"
#include "features/zulk_git/suite/refs.hpp"
#include "features/zulk_git/suite/remote.hpp"
#include "features/zulk_git/suite/runner.hpp"
#include "features/zulk_git/suite/submodule.hpp"

namespace halcyra::zulk_git::suite {

namespace {

internal::StatusCache& quick_status(ipc::Call& call) { return internal::StatusCache::of(call.app); }

// ---- references ----------------------------------------------------------------------------

json::Json refs_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  return json::encode(run_git_blocking(call.app, [&] { return git_refs(repo_path); }));
}

json::Json branch_create_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto name = call.args.get<std::string>("name");
  auto start_point = call.args.get<std::optional<std::string>>("startPoint");
  auto checkout = call.args.get<bool>("checkout");
  auto& cache = quick_status(call);
  run_git_blocking(call.app,
                   [&] { branch_create(cache, repo_path, name, start_point, checkout); });
  return nullptr;
}

json::Json branch_delete_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto name = call.args.get<std::string>("name");
  auto force = call.args.get<bool>("force");
  return json::encode(
      run_git_blocking(call.app, [&] { return branch_delete(repo_path, name, force); }));
}

json::Json branch_rename_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto name = call.args.get<std::string>("name");
  auto new_name = call.args.get<std::string>("newName");
  auto& cache = quick_status(call);
  run_git_blocking(call.app, [&] { branch_rename(cache, repo_path, name, new_name); });
  return nullptr;
}

json::Json checkout_ref_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto target = call.args.get<std::string>("target");
  auto detach = call.args.get<bool>("detach");
  auto track_as = call.args.get<std::optional<std::string>>("trackAs");
  auto& cache = quick_status(call);
  return json::encode(run_git_blocking(
      call.app, [&] { return checkout_ref(cache, repo_path, target, detach, track_as); }));
}

json::Json tag_create_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto name = call.args.get<std::string>("name");
  auto target = call.args.get<std::optional<std::string>>("target");
  auto message = call.args.get<std::optional<std::string>>("message");
  auto force = call.args.get<bool>("force");
  run_git_blocking(call.app, [&] { tag_create(repo_path, name, target, message, force); });
  return nullptr;
}

json::Json tag_delete_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto name = call.args.get<std::string>("name");
  return json::encode(run_git_blocking(call.app, [&] { return tag_delete(repo_path, name); }));
}

json::Json tag_push_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto remote = call.args.get<std::string>("remote");
  auto name = call.args.get<std::optional<std::string>>("name");
  auto remove = call.args.get<bool>("delete");
  auto force = call.args.get<bool>("force");
  return json::encode(run_git_blocking(
      call.app, [&] { return tag_push(repo_path, remote, name, remove, force); }));
}

json::Json set_upstream_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto branch = call.args.get<std::string>("branch");
  auto upstream = call.args.get<std::optional<std::string>>("upstream");
  run_git_blocking(call.app, [&] { set_upstream(repo_path, branch, upstream); });
  return nullptr;
}

json::Json remote_branch_delete_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto remote = call.args.get<std::string>("remote");
  auto branch = call.args.get<std::string>("branch");
  return json::encode(run_git_blocking(
      call.app, [&] { return remote_branch_delete(repo_path, remote, branch); }));
}

// ---- remotes -------------------------------------------------------------------------------

json::Json remotes_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  return json::encode(run_git_blocking(call.app, [&] { return git_remotes(repo_path); }));
}

json::Json remote_add_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto name = call.args.get<std::string>("name");
  auto url = call.args.get<std::string>("url");
  run_git_blocking(call.app, [&] { remote_add(repo_path, name, url); });
  return nullptr;
}

json::Json remote_remove_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto name = call.args.get<std::string>("name");
  run_git_blocking(call.app, [&] { remote_remove(repo_path, name); });
  return nullptr;
}

json::Json remote_rename_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto name = call.args.get<std::string>("name");
  auto new_name = call.args.get<std::string>("newName");
  run_git_blocking(call.app, [&] { remote_rename(repo_path, name, new_name); });
  return nullptr;
}

json::Json remote_set_url_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto name = call.args.get<std::string>("name");
  auto url = call.args.get<std::string>("url");
  run_git_blocking(call.app, [&] { remote_set_url(repo_path, name, url); });
  return nullptr;
}

json::Json fetch_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto options = call.args.get<FetchOptions>("options");
  auto& cache = quick_status(call);
  return json::encode(
      run_git_blocking(call.app, [&] { return git_fetch(cache, repo_path, options); }));
}

json::Json pull_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto options = call.args.get<PullOptions>("options");
  auto& cache = quick_status(call);
  return json::encode(
      run_git_blocking(call.app, [&] { return git_pull(cache, repo_path, options); }));
}

json::Json push_advanced_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto options = call.args.get<PushOptions>("options");
  auto& cache = quick_status(call);
  return json::encode(
      run_git_blocking(call.app, [&] { return git_push_advanced(cache, repo_path, options); }));
}

// ---- git-flow ------------------------------------------------------------------------------

json::Json flow_init_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto config = call.args.get<FlowConfig>("config");
  run_git_blocking(call.app, [&] { flow_init(repo_path, config); });
  return nullptr;
}

json::Json flow_state_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  return json::encode(run_git_blocking(call.app, [&] { return flow_state(repo_path); }));
}

json::Json flow_start_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto kind = call.args.get<std::string>("kind");
  auto name = call.args.get<std::string>("name");
  auto base = call.args.get<std::optional<std::string>>("base");
  auto& cache = quick_status(call);
  return json::encode(run_git_blocking(
      call.app, [&] { return flow_start(cache, repo_path, kind, name, base); }));
}

json::Json flow_finish_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto options = call.args.get<FlowFinishOptions>("options");
  auto& cache = quick_status(call);
  return json::encode(
      run_git_blocking(call.app, [&] { return flow_finish(cache, repo_path, options); }));
}

// ---- submodules and subtrees ---------------------------------------------------------------

json::Json submodule_list_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  return json::encode(run_git_blocking(call.app, [&] { return submodule_list(repo_path); }));
}

json::Json submodule_add_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto url = call.args.get<std::string>("url");
  auto path = call.args.get<std::string>("path");
  auto branch = call.args.get<std::optional<std::string>>("branch");
  auto& cache = quick_status(call);
  run_git_blocking(call.app, [&] { submodule_add(cache, repo_path, url, path, branch); });
  return nullptr;
}

json::Json submodule_update_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto options = call.args.get<SubmoduleUpdateOptions>("options");
  auto& cache = quick_status(call);
  return json::encode(
      run_git_blocking(call.app, [&] { return submodule_update(cache, repo_path, options); }));
}

json::Json submodule_sync_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto path = call.args.get<std::optional<std::string>>("path");
  return json::encode(run_git_blocking(call.app, [&] { return submodule_sync(repo_path, path); }));
}

json::Json submodule_set_url_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto path = call.args.get<std::string>("path");
  auto url = call.args.get<std::string>("url");
  run_git_blocking(call.app, [&] { submodule_set_url(repo_path, path, url); });
  return nullptr;
}

json::Json submodule_deinit_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto path = call.args.get<std::string>("path");
  auto force = call.args.get<bool>("force");
  auto& cache = quick_status(call);
  run_git_blocking(call.app, [&] { submodule_deinit(cache, repo_path, path, force); });
  return nullptr;
}

json::Json submodule_remove_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto path = call.args.get<std::string>("path");
  auto& cache = quick_status(call);
  run_git_blocking(call.app, [&] { submodule_remove(cache, repo_path, path); });
  return nullptr;
}

json::Json subtree_list_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  return json::encode(run_git_blocking(call.app, [&] { return subtree_list(repo_path); }));
}

json::Json subtree_action_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto action = call.args.get<std::string>("action");
  auto prefix = call.args.get<std::string>("prefix");
  auto remote = call.args.get<std::optional<std::string>>("remote");
  auto branch = call.args.get<std::optional<std::string>>("branch");
  auto squash = call.args.get<bool>("squash");
  auto& cache = quick_status(call);
  return json::encode(run_git_blocking(call.app, [&] {
    return subtree_action(cache, repo_path, action, prefix, remote, branch, squash);
  }));
}

// ---- large-file storage --------------------------------------------------------------------

json::Json lfs_state_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  return json::encode(run_git_blocking(call.app, [&] { return lfs_state(repo_path); }));
}

json::Json lfs_action_command(ipc::Call& call) {
  auto repo_path = call.args.get<std::string>("repoPath");
  auto action = call.args.get<std::string>("action");
  auto pattern = call.args.get<std::optional<std::string>>("pattern");
  auto& cache = quick_status(call);
  return json::encode(
      run_git_blocking(call.app, [&] { return lfs_action(cache, repo_path, action, pattern); }));
}

}  // namespace

void register_zulk_git_ref_commands(ipc::CommandTable& table) {
  table.bind("zulkGitRefs", refs_command);
  table.bind("zulkGitBranchCreate", branch_create_command);
  table.bind("zulkGitBranchDelete", branch_delete_command);
  table.bind("zulkGitBranchRename", branch_rename_command);
  table.bind("zulkGitCheckoutRef", checkout_ref_command);
  table.bind("zulkGitTagCreate", tag_create_command);
  table.bind("zulkGitTagDelete", tag_delete_command);
  table.bind("zulkGitTagPush", tag_push_command);
  table.bind("zulkGitSetUpstream", set_upstream_command);
  table.bind("zulkGitRemoteBranchDelete", remote_branch_delete_command);
  table.bind("zulkGitRemotes", remotes_command);
  table.bind("zulkGitRemoteAdd", remote_add_command);
  table.bind("zulkGitRemoteRemove", remote_remove_command);
  table.bind("zulkGitRemoteRename", remote_rename_command);
  table.bind("zulkGitRemoteSetUrl", remote_set_url_command);
  table.bind("zulkGitFetch", fetch_command);
  table.bind("zulkGitPull", pull_command);
  table.bind("zulkGitPushAdvanced", push_advanced_command);
  table.bind("zulkGitFlowInit", flow_init_command);
  table.bind("zulkGitFlowState", flow_state_command);
  table.bind("zulkGitFlowStart", flow_start_command);
  table.bind("zulkGitFlowFinish", flow_finish_command);
  table.bind("zulkGitSubmoduleList", submodule_list_command);
  table.bind("zulkGitSubmoduleAdd", submodule_add_command);
  table.bind("zulkGitSubmoduleUpdate", submodule_update_command);
  table.bind("zulkGitSubmoduleSync", submodule_sync_command);
  table.bind("zulkGitSubmoduleSetUrl", submodule_set_url_command);
  table.bind("zulkGitSubmoduleDeinit", submodule_deinit_command);
  table.bind("zulkGitSubmoduleRemove", submodule_remove_command);
  table.bind("zulkGitSubtreeList", subtree_list_command);
  table.bind("zulkGitSubtreeAction", subtree_action_command);
  table.bind("zulkGitLfsState", lfs_state_command);
  table.bind("zulkGitLfsAction", lfs_action_command);
}

}  // namespace halcyra::zulk_git::suite
