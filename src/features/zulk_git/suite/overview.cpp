#include "features/zulk_git/suite/overview.hpp"

#include <exception>

#include "util/text.hpp"
#include "features/zulk_git/suite/operation.hpp"
#include "features/zulk_git/suite/repo.hpp"
#include "features/zulk_git/suite/runner.hpp"

namespace halcyra::zulk_git::suite {

namespace {

std::int64_t stash_count(const std::filesystem::path& root) {
  try {
    GitRunOutput output =
        run_git_command(root, {"rev-list", "--walk-reflogs", "--count", "refs/stash"});
    return output.success ? parse_i64_or_zero(util::trim_unicode(output.stdout_text)) : 0;
  } catch (const util::Error&) {
    return 0;
  }
}

std::vector<std::string> remote_names(const std::filesystem::path& root) {
  std::vector<std::string> names;
  std::string out;
  try {
    out = run_git_checked(root, {"remote"});
  } catch (const util::Error&) {
    return names;
  }
  std::string_view rest = out;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = util::trim_unicode(rest.substr(0, end));
    if (!line.empty()) names.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return names;
}

}  // namespace

RepoOverview repo_overview(std::string_view repo_path) {
  const std::filesystem::path root = resolve_repo_root(repo_path);
  RepoOverview overview;
  overview.root = path_text(root);
  if (!check_inside_work_tree(root)) return overview;
  overview.is_repo = true;

  // The status is by far the longest run on a large tree: the small queries run meanwhile, its
  // thread under this call's stops, so its git ends with its caller too.
  auto pending_status = git_async([&root] { return parse_porcelain_status(root); });
  const std::optional<std::string> head = read_head_hash(root);
  overview.stash_count = stash_count(root);
  overview.remotes = remote_names(root);
  std::optional<std::string> operation;
  std::exception_ptr operation_failure;
  try {
    operation = detect_git_operation(root);
  } catch (...) {
    operation_failure = std::current_exception();
  }
  PorcelainStatus status = pending_status.get();  // its failure comes first, as in sequence
  if (operation_failure) std::rethrow_exception(operation_failure);

  GitBranchHeader header;
  if (status.header)
    header = *status.header;
  else
    header.has_commits = head.has_value();

  overview.branch = header.branch;
  overview.head = head;
  if (head) overview.head_short = head->substr(0, 7);
  overview.detached = header.detached;
  overview.has_commits = header.has_commits;
  overview.upstream = header.upstream;
  overview.ahead = header.ahead;
  overview.behind = header.behind;
  overview.operation = operation;
  overview.status = std::move(status.summary);
  return overview;
}

GitCapabilities probe_git_capabilities(std::string_view repo_path) {
  const std::filesystem::path root = resolve_repo_root(repo_path);
  ensure_repo_path_exists(root, repo_path);
  GitCapabilities capabilities;
  capabilities.git_version = std::string(util::trim_unicode(run_git_checked(root, {"--version"})));
  try {
    GitRunOutput lfs = run_git_raw(root, {"lfs", "version"});
    if (lfs.success) capabilities.lfs_version = std::string(util::trim_unicode(lfs.stdout_text));
  } catch (const util::Error&) {
  }
  try {
    GitRunOutput subtree = run_git_raw(root, {"subtree", "-h"});
    capabilities.subtree =
        util::to_ascii_lower(subtree.stdout_text + subtree.stderr_text).find("git subtree") !=
        std::string::npos;
  } catch (const util::Error&) {
  }
  return capabilities;
}

}  // namespace halcyra::zulk_git::suite
