#include "features/zulk_git/suite/remote.hpp"

#include "util/text.hpp"
#include "features/zulk_git/suite/frame.hpp"
#include "features/zulk_git/suite/operation.hpp"
#include "features/zulk_git/suite/refs.hpp"
#include "features/zulk_git/suite/repo.hpp"
#include "features/zulk_git/suite/runner.hpp"

namespace halcyra::zulk_git::suite {

namespace {

std::string trimmed(std::string_view text) { return std::string(util::trim_unicode(text)); }

bool is_set(const std::optional<bool>& flag) { return flag.value_or(false); }

}  // namespace

// ---- remote management ---------------------------------------------------------------------

std::vector<RemoteEntry> git_remotes(std::string_view repo_path) {
  SuiteRepo repo = open_suite_repo(repo_path);
  return parse_remote_list(read_remote_config(repo.root));
}

void remote_add(std::string_view repo_path, std::string_view name, std::string_view url) {
  SuiteRepo repo = open_suite_repo(repo_path);
  validate_remote_name(name);
  validate_remote_url(url);
  run_git_checked(repo.root, {"remote", "add", trimmed(name), trimmed(url)});
}

void remote_remove(std::string_view repo_path, std::string_view name) {
  SuiteRepo repo = open_suite_repo(repo_path);
  validate_remote_name(name);
  run_git_checked(repo.root, {"remote", "remove", trimmed(name)});
}

void remote_rename(std::string_view repo_path, std::string_view name, std::string_view new_name) {
  SuiteRepo repo = open_suite_repo(repo_path);
  validate_remote_name(name);
  validate_remote_name(new_name);
  run_git_checked(repo.root, {"remote", "rename", trimmed(name), trimmed(new_name)});
}

void remote_set_url(std::string_view repo_path, std::string_view name, std::string_view url) {
  SuiteRepo repo = open_suite_repo(repo_path);
  validate_remote_name(name);
  validate_remote_url(url);
  run_git_checked(repo.root, {"remote", "set-url", trimmed(name), trimmed(url)});
}

// ---- fetch, pull, push ---------------------------------------------------------------------

GitArgs fetch_args(const FetchOptions& options) {
  GitArgs args{"fetch"};
  if (is_set(options.prune)) args.push_back("--prune");
  if (is_set(options.tags)) args.push_back("--tags");
  std::optional<std::string> remote = trimmed_or_none(options.remote);
  if (remote && !is_set(options.all)) {
    validate_remote_name(*remote);
    args.push_back(*remote);
  } else {
    args.push_back("--all");
  }
  return args;
}

GitArgs pull_args(const std::filesystem::path& root, const PullOptions& options) {
  GitArgs args{"pull", is_set(options.rebase) ? "--rebase" : "--no-rebase"};
  if (is_set(options.ff_only)) args.push_back("--ff-only");
  if (is_set(options.autostash)) args.push_back("--autostash");
  if (auto remote = trimmed_or_none(options.remote)) {
    validate_remote_name(*remote);
    args.push_back(*remote);
    if (auto branch = trimmed_or_none(options.branch)) {
      validate_branch_name(root, *branch);
      args.push_back(*branch);
    }
  }
  return args;
}

GitArgs push_args(const std::filesystem::path& root, const PushOptions& options) {
  GitArgs args{"push"};
  if (is_set(options.set_upstream)) args.push_back("--set-upstream");
  if (options.force == "lease")
    args.push_back("--force-with-lease");
  else if (options.force == "force")
    args.push_back("--force");
  const bool tags = is_set(options.tags);
  if (tags) args.push_back("--tags");
  std::string remote = trimmed_or_none(options.remote).value_or("origin");
  validate_remote_name(remote);
  args.push_back(remote);
  std::optional<std::string> branch = trimmed_or_none(options.branch);
  std::optional<std::string> remote_branch = trimmed_or_none(options.remote_branch);
  if (!branch) {
    if (!tags) args.push_back("HEAD");
  } else if (remote_branch) {
    validate_branch_name(root, *branch);
    validate_branch_name(root, *remote_branch);
    args.push_back("refs/heads/" + *branch + ":refs/heads/" + *remote_branch);
  } else {
    validate_branch_name(root, *branch);
    args.push_back(*branch);
  }
  return args;
}

std::string git_fetch(internal::StatusCache& cache, std::string_view repo_path,
                      const FetchOptions& options) {
  SuiteRepo repo = open_suite_repo(repo_path);
  std::string output = run_git_text(repo.root, fetch_args(options));
  drop_quick_status(cache, repo);
  return output;
}

ConflictOutput git_pull(internal::StatusCache& cache, std::string_view repo_path,
                        const PullOptions& options) {
  SuiteRepo repo = open_suite_repo(repo_path);
  ConflictAwareOutcome outcome = run_git_conflict_aware(repo.root, pull_args(repo.root, options));
  drop_quick_status(cache, repo);
  return {std::move(outcome.output), outcome.conflicts};
}

std::string git_push_advanced(internal::StatusCache& cache, std::string_view repo_path,
                              const PushOptions& options) {
  SuiteRepo repo = open_suite_repo(repo_path);
  std::string output = run_git_text(repo.root, push_args(repo.root, options));
  drop_quick_status(cache, repo);
  return output;
}

}  // namespace halcyra::zulk_git::suite
