#include "features/zulk_git/ops/repo.hpp"

#include "features/zulk_git/suite/repo.hpp"

namespace halcyra::zulk_git::ops {

IsRepoResult probe_repository(std::string_view repo_path) {
  if (!path_arg_exists(repo_path)) return {false, std::nullopt, "目录不存在"};
  try {
    std::filesystem::path root = suite::resolve_repo_root(repo_path);
    bool inside = suite::check_inside_work_tree(root);
    return {inside, suite::path_text(root), std::nullopt};
  } catch (const util::Error& e) {
    return {false, std::nullopt, e.what()};
  }
}

GitOperationResult init_repository(std::string_view repo_path) {
  if (!path_arg_exists(repo_path))
    return GitOperationResult::fail("目录不存在: " + std::string(repo_path));
  try {
    // Inside a work tree this is its top level: the enclosing repository is re-initialised
    // rather than a nested one created.
    std::filesystem::path folder = suite::resolve_repo_root(repo_path);
    GitRunOutput out = suite::run_git_command(folder, {"init"});
    if (failed_with_marker(out)) return GitOperationResult::fail(failure_text(out));
    return GitOperationResult::ok(output_or(out, "Git仓库初始化成功"));
  } catch (const util::Error& e) {
    return GitOperationResult::fail(e.what());
  }
}

}  // namespace halcyra::zulk_git::ops
