// The IPC bindings of the reference, remote, git-flow, submodule, subtree and LFS commands.
// Each declares its arguments in the order the front end's contract lists them; its handler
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

using OptText = std::optional<std::string>;

internal::StatusCache& quick_status(ipc::Call& call) { return internal::StatusCache::of(call.app); }

// ---- references ----------------------------------------------------------------------------

json::Json refs_command(ipc::Call& call, const std::string& repo_path) {
  return json::encode(run_git_blocking(call, [&] { return git_refs(repo_path); }));
}

json::Json branch_create_command(ipc::Call& call, const std::string& repo_path,
                                 const std::string& name, const OptText& start_point,
                                 bool checkout) {
  auto& cache = quick_status(call);
  run_git_blocking(call, [&] { branch_create(cache, repo_path, name, start_point, checkout); });
  return nullptr;
}

json::Json branch_delete_command(ipc::Call& call, const std::string& repo_path,
                                 const std::string& name, bool force) {
  return json::encode(
      run_git_blocking(call, [&] { return branch_delete(repo_path, name, force); }));
}

json::Json branch_rename_command(ipc::Call& call, const std::string& repo_path,
                                 const std::string& name, const std::string& new_name) {
  auto& cache = quick_status(call);
  run_git_blocking(call, [&] { branch_rename(cache, repo_path, name, new_name); });
  return nullptr;
}

json::Json checkout_ref_command(ipc::Call& call, const std::string& repo_path,
                                const std::string& target, bool detach, const OptText& track_as) {
  auto& cache = quick_status(call);
  return json::encode(run_git_blocking(
      call, [&] { return checkout_ref(cache, repo_path, target, detach, track_as); }));
}

json::Json tag_create_command(ipc::Call& call, const std::string& repo_path,
                              const std::string& name, const OptText& target,
                              const OptText& message, bool force) {
  run_git_blocking(call, [&] { tag_create(repo_path, name, target, message, force); });
  return nullptr;
}

json::Json tag_delete_command(ipc::Call& call, const std::string& repo_path,
                              const std::string& name) {
  return json::encode(run_git_blocking(call, [&] { return tag_delete(repo_path, name); }));
}

json::Json tag_push_command(ipc::Call& call, const std::string& repo_path,
                            const std::string& remote, const OptText& name, bool remove,
                            bool force) {
  return json::encode(
      run_git_blocking(call, [&] { return tag_push(repo_path, remote, name, remove, force); }));
}

json::Json set_upstream_command(ipc::Call& call, const std::string& repo_path,
                                const std::string& branch, const OptText& upstream) {
  run_git_blocking(call, [&] { set_upstream(repo_path, branch, upstream); });
  return nullptr;
}

json::Json remote_branch_delete_command(ipc::Call& call, const std::string& repo_path,
                                        const std::string& remote, const std::string& branch) {
  return json::encode(run_git_blocking(
      call, [&] { return remote_branch_delete(repo_path, remote, branch); }));
}

// ---- remotes -------------------------------------------------------------------------------

json::Json remotes_command(ipc::Call& call, const std::string& repo_path) {
  return json::encode(run_git_blocking(call, [&] { return git_remotes(repo_path); }));
}

json::Json remote_add_command(ipc::Call& call, const std::string& repo_path,
                              const std::string& name, const std::string& url) {
  run_git_blocking(call, [&] { remote_add(repo_path, name, url); });
  return nullptr;
}

json::Json remote_remove_command(ipc::Call& call, const std::string& repo_path,
                                 const std::string& name) {
  run_git_blocking(call, [&] { remote_remove(repo_path, name); });
  return nullptr;
}

json::Json remote_rename_command(ipc::Call& call, const std::string& repo_path,
                                 const std::string& name, const std::string& new_name) {
  run_git_blocking(call, [&] { remote_rename(repo_path, name, new_name); });
  return nullptr;
}

json::Json remote_set_url_command(ipc::Call& call, const std::string& repo_path,
                                  const std::string& name, const std::string& url) {
  run_git_blocking(call, [&] { remote_set_url(repo_path, name, url); });
  return nullptr;
}

json::Json fetch_command(ipc::Call& call, const std::string& repo_path,
                         const FetchOptions& options) {
  auto& cache = quick_status(call);
  return json::encode(
      run_git_blocking(call, [&] { return git_fetch(cache, repo_path, options); }));
}

json::Json pull_command(ipc::Call& call, const std::string& repo_path, const PullOptions& options) {
  auto& cache = quick_status(call);
  return json::encode(
      run_git_blocking(call, [&] { return git_pull(cache, repo_path, options); }));
}

json::Json push_advanced_command(ipc::Call& call, const std::string& repo_path,
                                 const PushOptions& options) {
  auto& cache = quick_status(call);
  return json::encode(
      run_git_blocking(call, [&] { return git_push_advanced(cache, repo_path, options); }));
}

// ---- git-flow ------------------------------------------------------------------------------

json::Json flow_init_command(ipc::Call& call, const std::string& repo_path,
                             const FlowConfig& config) {
  run_git_blocking(call, [&] { flow_init(repo_path, config); });
  return nullptr;
}

json::Json flow_state_command(ipc::Call& call, const std::string& repo_path) {
  return json::encode(run_git_blocking(call, [&] { return flow_state(repo_path); }));
}

json::Json flow_start_command(ipc::Call& call, const std::string& repo_path,
                              const std::string& kind, const std::string& name,
                              const OptText& base) {
  auto& cache = quick_status(call);
  return json::encode(
      run_git_blocking(call, [&] { return flow_start(cache, repo_path, kind, name, base); }));
}

json::Json flow_finish_command(ipc::Call& call, const std::string& repo_path,
                               const FlowFinishOptions& options) {
  auto& cache = quick_status(call);
  return json::encode(
      run_git_blocking(call, [&] { return flow_finish(cache, repo_path, options); }));
}

// ---- submodules and subtrees ---------------------------------------------------------------

json::Json submodule_list_command(ipc::Call& call, const std::string& repo_path) {
  return json::encode(run_git_blocking(call, [&] { return submodule_list(repo_path); }));
}

json::Json submodule_add_command(ipc::Call& call, const std::string& repo_path,
                                 const std::string& url, const std::string& path,
                                 const OptText& branch) {
  auto& cache = quick_status(call);
  run_git_blocking(call, [&] { submodule_add(cache, repo_path, url, path, branch); });
  return nullptr;
}

json::Json submodule_update_command(ipc::Call& call, const std::string& repo_path,
                                    const SubmoduleUpdateOptions& options) {
  auto& cache = quick_status(call);
  return json::encode(
      run_git_blocking(call, [&] { return submodule_update(cache, repo_path, options); }));
}

json::Json submodule_sync_command(ipc::Call& call, const std::string& repo_path,
                                  const OptText& path) {
  return json::encode(run_git_blocking(call, [&] { return submodule_sync(repo_path, path); }));
}

json::Json submodule_set_url_command(ipc::Call& call, const std::string& repo_path,
                                     const std::string& path, const std::string& url) {
  run_git_blocking(call, [&] { submodule_set_url(repo_path, path, url); });
  return nullptr;
}

json::Json submodule_deinit_command(ipc::Call& call, const std::string& repo_path,
                                    const std::string& path, bool force) {
  auto& cache = quick_status(call);
  run_git_blocking(call, [&] { submodule_deinit(cache, repo_path, path, force); });
  return nullptr;
}

json::Json submodule_remove_command(ipc::Call& call, const std::string& repo_path,
                                    const std::string& path) {
  auto& cache = quick_status(call);
  run_git_blocking(call, [&] { submodule_remove(cache, repo_path, path); });
  return nullptr;
}

json::Json subtree_list_command(ipc::Call& call, const std::string& repo_path) {
  return json::encode(run_git_blocking(call, [&] { return subtree_list(repo_path); }));
}

json::Json subtree_action_command(ipc::Call& call, const std::string& repo_path,
                                  const std::string& action, const std::string& prefix,
                                  const OptText& remote, const OptText& branch, bool squash) {
  auto& cache = quick_status(call);
  return json::encode(run_git_blocking(call, [&] {
    return subtree_action(cache, repo_path, action, prefix, remote, branch, squash);
  }));
}

// ---- large-file storage --------------------------------------------------------------------

json::Json lfs_state_command(ipc::Call& call, const std::string& repo_path) {
  return json::encode(run_git_blocking(call, [&] { return lfs_state(repo_path); }));
}

json::Json lfs_action_command(ipc::Call& call, const std::string& repo_path,
                              const std::string& action, const OptText& pattern) {
  auto& cache = quick_status(call);
  return json::encode(
      run_git_blocking(call, [&] { return lfs_action(cache, repo_path, action, pattern); }));
}

}  // namespace

void register_zulk_git_ref_commands(ipc::CommandTable& table) {
  table.bind("zulkGitRefs", ipc::reads<ipc::Path>("repoPath"), refs_command);
  table.bind("zulkGitBranchCreate",
             ipc::reads<ipc::Path, std::string, OptText, bool>("repoPath", "name", "startPoint",
                                                               "checkout"),
             branch_create_command);
  table.bind("zulkGitBranchDelete",
             ipc::reads<ipc::Path, std::string, bool>("repoPath", "name", "force"),
             branch_delete_command);
  table.bind("zulkGitBranchRename",
             ipc::reads<ipc::Path, std::string, std::string>("repoPath", "name", "newName"),
             branch_rename_command);
  table.bind(
      "zulkGitCheckoutRef",
      ipc::reads<ipc::Path, std::string, bool, OptText>("repoPath", "target", "detach", "trackAs"),
      checkout_ref_command);
  table.bind("zulkGitTagCreate",
             ipc::reads<ipc::Path, std::string, OptText, OptText, bool>(
                 "repoPath", "name", "target", "message", "force"),
             tag_create_command);
  table.bind("zulkGitTagDelete", ipc::reads<ipc::Path, std::string>("repoPath", "name"),
             tag_delete_command);
  table.bind("zulkGitTagPush",
             ipc::reads<ipc::Path, std::string, OptText, bool, bool>("repoPath", "remote", "name",
                                                                     "delete", "force"),
             tag_push_command);
  table.bind("zulkGitSetUpstream",
             ipc::reads<ipc::Path, std::string, OptText>("repoPath", "branch", "upstream"),
             set_upstream_command);
  table.bind("zulkGitRemoteBranchDelete",
             ipc::reads<ipc::Path, std::string, std::string>("repoPath", "remote", "branch"),
             remote_branch_delete_command);
  table.bind("zulkGitRemotes", ipc::reads<ipc::Path>("repoPath"), remotes_command);
  table.bind("zulkGitRemoteAdd",
             ipc::reads<ipc::Path, std::string, std::string>("repoPath", "name", "url"),
             remote_add_command);
  table.bind("zulkGitRemoteRemove", ipc::reads<ipc::Path, std::string>("repoPath", "name"),
             remote_remove_command);
  table.bind("zulkGitRemoteRename",
             ipc::reads<ipc::Path, std::string, std::string>("repoPath", "name", "newName"),
             remote_rename_command);
  table.bind("zulkGitRemoteSetUrl",
             ipc::reads<ipc::Path, std::string, std::string>("repoPath", "name", "url"),
             remote_set_url_command);
  table.bind("zulkGitFetch", ipc::reads<ipc::Path, FetchOptions>("repoPath", "options"),
             fetch_command);
  table.bind("zulkGitPull", ipc::reads<ipc::Path, PullOptions>("repoPath", "options"),
             pull_command);
  table.bind("zulkGitPushAdvanced", ipc::reads<ipc::Path, PushOptions>("repoPath", "options"),
             push_advanced_command);
  table.bind("zulkGitFlowInit", ipc::reads<ipc::Path, FlowConfig>("repoPath", "config"),
             flow_init_command);
  table.bind("zulkGitFlowState", ipc::reads<ipc::Path>("repoPath"), flow_state_command);
  table.bind(
      "zulkGitFlowStart",
      ipc::reads<ipc::Path, std::string, std::string, OptText>("repoPath", "kind", "name", "base"),
      flow_start_command);
  table.bind("zulkGitFlowFinish", ipc::reads<ipc::Path, FlowFinishOptions>("repoPath", "options"),
             flow_finish_command);
  table.bind("zulkGitSubmoduleList", ipc::reads<ipc::Path>("repoPath"), submodule_list_command);
  table.bind(
      "zulkGitSubmoduleAdd",
      ipc::reads<ipc::Path, std::string, ipc::Path, OptText>("repoPath", "url", "path", "branch"),
      submodule_add_command);
  table.bind("zulkGitSubmoduleUpdate",
             ipc::reads<ipc::Path, SubmoduleUpdateOptions>("repoPath", "options"),
             submodule_update_command);
  table.bind("zulkGitSubmoduleSync",
             ipc::reads<ipc::Path, std::optional<ipc::Path>>("repoPath", "path"),
             submodule_sync_command);
  table.bind("zulkGitSubmoduleSetUrl",
             ipc::reads<ipc::Path, ipc::Path, std::string>("repoPath", "path", "url"),
             submodule_set_url_command);
  table.bind("zulkGitSubmoduleDeinit",
             ipc::reads<ipc::Path, ipc::Path, bool>("repoPath", "path", "force"),
             submodule_deinit_command);
  table.bind("zulkGitSubmoduleRemove", ipc::reads<ipc::Path, ipc::Path>("repoPath", "path"),
             submodule_remove_command);
  table.bind("zulkGitSubtreeList", ipc::reads<ipc::Path>("repoPath"), subtree_list_command);
  table.bind("zulkGitSubtreeAction",
             ipc::reads<ipc::Path, std::string, std::string, OptText, OptText, bool>(
                 "repoPath", "action", "prefix", "remote", "branch", "squash"),
             subtree_action_command);
  table.bind("zulkGitLfsState", ipc::reads<ipc::Path>("repoPath"), lfs_state_command);
  table.bind("zulkGitLfsAction",
             ipc::reads<ipc::Path, std::string, OptText>("repoPath", "action", "pattern"),
             lfs_action_command);
}

}  // namespace halcyra::zulk_git::suite
