#include "features/zulk_git/suite/stash.hpp"

#include "util/error.hpp"
#include "util/text.hpp"
#include "features/zulk_git/suite/frame.hpp"
#include "features/zulk_git/suite/history.hpp"
#include "features/zulk_git/suite/operation.hpp"
#include "features/zulk_git/suite/repo.hpp"
#include "features/zulk_git/suite/runner.hpp"

namespace halcyra::zulk_git::suite {

std::vector<StashEntry> list_stash_entries(const std::filesystem::path& root) {
  GitRunOutput output = run_git_command(root, {"stash", "list", "-z", kStashListFormat});
  if (!output.success) return {};
  return parse_stash_list(output.stdout_text);
}

std::vector<StashEntry> stash_list(std::string_view repo_path) {
  return list_stash_entries(open_suite_repo(repo_path).root);
}

StashFiles stash_files(std::string_view repo_path, std::string_view reference) {
  SuiteRepo repo = open_suite_repo(repo_path);
  stash_ref_check(reference);
  const std::string ref(reference);
  // The entry is pinned to its commit first: git resolves "stash@{0}^3^{commit}" to another
  // entry's commit when stash@{0} has no third parent, so the parents are asked of the hash.
  std::string entry;
  StashFiles files;
  try {
    entry = resolve_commit(repo.root, ref);
    files.base = resolve_commit(repo.root, entry + "^1");
  } catch (const util::Error&) {
    throw util::Error("无法解析提交: " + ref + "^1");
  }
  files.files = parse_diff_name_status(repo.root, files.base, entry);
  std::string untracked_commit;
  try {
    untracked_commit = resolve_commit(repo.root, entry + "^3");
  } catch (const util::Error&) {
    return files;  // saved without untracked files
  }
  files.untracked = parse_diff_name_status(repo.root, empty_tree(repo.root), untracked_commit);
  return files;
}

std::optional<std::string> stash_save(internal::StatusCache& cache, std::string_view repo_path,
                                      const StashSaveOptions& options) {
  SuiteRepo repo = open_suite_repo(repo_path);
  auto newest = [&]() -> std::optional<std::string> {
    std::vector<StashEntry> entries = list_stash_entries(repo.root);
    if (entries.empty()) return std::nullopt;
    return entries.front().hash;
  };
  const std::optional<std::string> before = newest();
  GitArgs args = {"stash", "push"};
  if (options.include_untracked.value_or(false)) args.push_back("--include-untracked");
  if (options.keep_index.value_or(false)) args.push_back("--keep-index");
  if (auto message = trimmed_or_none(options.message)) {
    args.push_back("-m");
    args.push_back(*message);
  }
  std::vector<std::string> paths =
      validate_paths_in_repo(repo.root, options.paths.value_or(std::vector<std::string>{}));
  // git's stash cleans the untracked files it took with the pathspec magic ":/", which literal
  // pathspecs would read as a file of that name: this run takes patterns, and each name is
  // said literally.
  for (std::string& path : paths) path = literal_pathspec(path);
  if (!paths.empty()) append_paths(args, paths);
  GitRunOutput output = run_git_command(repo.root, args, std::nullopt, pathspec_patterns_env());
  if (!output.success) {
    // git's stash gives up without a word when the index is locked; the lock is then told in
    // git's own words for it.
    const std::filesystem::path lock = git_absolute_git_dir(repo.root) / "index.lock";
    std::error_code ec;
    if (util::trim_unicode(output.stderr_text).empty() &&
        util::trim_unicode(output.stdout_text).empty() &&
        std::filesystem::symlink_status(lock, ec).type() != std::filesystem::file_type::not_found)
      throw util::Error("fatal: Unable to create '" + lock.string() + "': File exists.");
    throw util::Error(git_failure_text(output));
  }
  drop_quick_status(cache, repo);
  std::optional<std::string> after = newest();
  if (after == before) return std::nullopt;
  return after;
}

ConflictOutput stash_apply(internal::StatusCache& cache, std::string_view repo_path,
                           std::string_view reference, bool pop, bool restore_index) {
  SuiteRepo repo = open_suite_repo(repo_path);
  stash_ref_check(reference);
  GitArgs args = {"stash", pop ? "pop" : "apply"};
  if (restore_index) args.push_back("--index");
  args.push_back(std::string(reference));
  ConflictAwareOutcome outcome = run_git_conflict_aware(repo.root, args);
  drop_quick_status(cache, repo);
  return {std::move(outcome.output), outcome.conflicts};
}

DroppedStash drop_stash_entry(std::string_view repo_path, std::string_view reference) {
  SuiteRepo repo = open_suite_repo(repo_path);
  stash_ref_check(reference);
  for (const StashEntry& entry : list_stash_entries(repo.root)) {
    if (entry.reference != reference) continue;
    run_git_checked(repo.root, {"stash", "drop", "-q", std::string(reference)});
    return {entry.hash, entry.message};
  }
  throw util::Error("找不到 " + std::string(reference));
}

void stash_store(std::string_view repo_path, std::string_view hash, std::string_view message) {
  SuiteRepo repo = open_suite_repo(repo_path);
  const std::string commit = resolve_commit(repo.root, hash);
  const std::string chosen =
      util::trim_unicode(message).empty() ? "restored stash" : std::string(message);
  run_git_checked(repo.root, {"stash", "store", "-m", chosen, commit});
}

void stash_branch(internal::StatusCache& cache, std::string_view repo_path,
                  std::string_view reference, std::string_view branch) {
  SuiteRepo repo = open_suite_repo(repo_path);
  stash_ref_check(reference);
  validate_branch_name(repo.root, branch);
  run_git_checked(repo.root, {"stash", "branch", std::string(branch), std::string(reference)});
  drop_quick_status(cache, repo);
}

}  // namespace halcyra::zulk_git::suite
