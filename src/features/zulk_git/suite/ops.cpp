#include "features/zulk_git/suite/ops.hpp"

#include <cstring>

#include "features/zulk_git/internal/fields.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_beneath.hpp"
#include "util/files_open.hpp"
#include "util/text.hpp"
#include "features/zulk_git/suite/frame.hpp"
#include "features/zulk_git/suite/history.hpp"
#include "features/zulk_git/suite/operation.hpp"
#include "features/zulk_git/suite/repo.hpp"
#include "features/zulk_git/suite/status.hpp"

namespace halcyra::zulk_git::suite {

namespace {

// A revision checked by validate_ref_name, as git gets it: trimmed.
std::string checked_ref(std::string_view text) {
  validate_ref_name(text);
  return std::string(util::trim_unicode(text));
}

// Runs a step that may stop on conflicts and drops the quick status once it has answered.
OperationResult run_stoppable(internal::StatusCache& cache, const SuiteRepo& repo,
                              const GitArgs& args, std::optional<std::string> previous_head,
                              const std::optional<std::string>& input = std::nullopt) {
  ConflictAwareOutcome outcome = run_git_conflict_aware(repo.root, args, input);
  drop_quick_status(cache, repo);
  return {std::move(outcome.output), outcome.conflicts, std::move(previous_head)};
}

}  // namespace

// ---- reset, squash, undo -------------------------------------------------------------------

ResetPreview reset_preview(std::string_view repo_path, std::string_view target) {
  SuiteRepo repo = open_suite_repo(repo_path);
  ResetPreview preview;
  preview.target = resolve_commit(repo.root, target);
  if (read_head_hash(repo.root))
    preview.dropped =
        read_log_records(repo.root, {"--max-count=200", preview.target + "..HEAD", "--"});
  GitStatusSummary status = parse_porcelain_status(repo.root).summary;
  preview.dirty_files = status.staged.size() + status.unstaged.size() + status.conflicted.size();
  return preview;
}

std::optional<std::string> reset_branch(internal::StatusCache& cache, std::string_view repo_path,
                                        std::string_view target, std::string_view mode,
                                        const std::optional<std::string>& expected_head) {
  SuiteRepo repo = open_suite_repo(repo_path);
  check_head_unchanged(repo.root, expected_head);
  const std::string commit = resolve_commit(repo.root, target);
  std::string flag;
  if (mode == "soft" || mode == "mixed" || mode == "hard" || mode == "keep")
    flag = "--" + std::string(mode);
  else
    throw util::Error("未知的 reset 模式: " + std::string(mode));
  std::optional<std::string> previous = read_head_hash(repo.root);
  run_git_checked(repo.root, {"reset", "-q", flag, commit});
  drop_quick_status(cache, repo);
  return previous;
}

std::optional<std::string> squash_commits(internal::StatusCache& cache, std::string_view repo_path,
                                          std::string_view base, std::string_view message,
                                          const std::optional<std::string>& expected_head) {
  SuiteRepo repo = open_suite_repo(repo_path);
  check_head_unchanged(repo.root, expected_head);
  if (util::trim_unicode(message).empty()) throw util::Error("提交信息不能为空");
  const std::string base_commit = resolve_commit(repo.root, base);
  if (!run_git_raw(repo.root, {"diff", "--cached", "--quiet"}).success)
    throw util::Error("暂存区存在未提交内容，请先提交或取消暂存后再合并提交");
  if (!run_git_raw(repo.root, {"merge-base", "--is-ancestor", base_commit, "HEAD"}).success)
    throw util::Error("所选基准不是当前分支的祖先提交");
  std::optional<std::string> previous = read_head_hash(repo.root);
  run_git_checked(repo.root, {"reset", "-q", "--soft", base_commit});
  try {
    run_git_noninteractive_with_input(repo.root, {"commit", "-F", "-"}, std::string(message));
  } catch (const util::Error&) {
    // The branch goes back where it was; the commit's text is what the caller needs.
    try {
      if (previous) run_git_raw(repo.root, {"reset", "-q", "--soft", *previous});
    } catch (const util::Error&) {
      // the commit's failure is the one reported
    }
    throw;
  }
  drop_quick_status(cache, repo);
  return previous;
}

void undo_last_commit(internal::StatusCache& cache, std::string_view repo_path,
                      const std::string& expected_head) {
  SuiteRepo repo = open_suite_repo(repo_path);
  check_head_unchanged(repo.root, expected_head);
  // An empty expected hash compares nothing; the parent is then HEAD's own, never that of an
  // empty revision (which git cannot resolve and which would make the branch look unborn).
  const std::string head = expected_head.empty() ? "HEAD" : expected_head;
  GitRunOutput parent = run_git_raw(repo.root, {"rev-parse", "--verify", "-q", head + "^"});
  if (parent.success)
    run_git_checked(repo.root,
                    {"reset", "-q", "--soft", std::string(util::trim_unicode(parent.stdout_text))});
  else
    run_git_checked(repo.root, {"update-ref", "-d", "HEAD"});  // the branch's first commit
  drop_quick_status(cache, repo);
}

// ---- merge, rebase, cherry-pick, revert ----------------------------------------------------

GitArgs merge_args(const MergeOptions& options) {
  GitArgs args = {"merge"};
  if (options.squash.value_or(false))
    args.push_back("--squash");
  else if (options.ff_only.value_or(false))
    args.push_back("--ff-only");
  else if (options.no_ff.value_or(false))
    args.push_back("--no-ff");
  if (auto message = trimmed_or_none(options.message)) {
    args.push_back("-m");
    args.push_back(*message);
  } else {
    args.push_back("--no-edit");
  }
  args.push_back(std::string(util::trim_unicode(options.target)));
  return args;
}

OperationResult merge_branch(internal::StatusCache& cache, std::string_view repo_path,
                             const MergeOptions& options) {
  SuiteRepo repo = open_suite_repo(repo_path);
  validate_ref_name(options.target);
  return run_stoppable(cache, repo, merge_args(options), read_head_hash(repo.root));
}

OperationResult rebase_branch(internal::StatusCache& cache, std::string_view repo_path,
                              std::string_view onto, bool autostash) {
  SuiteRepo repo = open_suite_repo(repo_path);
  const std::string upstream = checked_ref(onto);
  GitArgs args = {"rebase"};
  if (autostash) args.push_back("--autostash");
  args.push_back(upstream);
  return run_stoppable(cache, repo, args, read_head_hash(repo.root));
}

OperationResult cherry_pick(internal::StatusCache& cache, std::string_view repo_path,
                            const std::vector<std::string>& hashes, bool no_commit) {
  SuiteRepo repo = open_suite_repo(repo_path);
  if (hashes.empty()) throw util::Error("未选择任何提交");
  std::vector<std::string> commits;
  for (const std::string& hash : hashes) commits.push_back(checked_ref(hash));
  std::optional<std::string> previous = read_head_hash(repo.root);
  GitArgs args = {"cherry-pick"};
  if (no_commit) args.push_back("--no-commit");
  // A lone merge commit is picked against its first parent.
  if (commits.size() == 1 && is_merge_commit(repo.root, commits.front()))
    args.insert(args.end(), {"-m", "1"});
  args.insert(args.end(), commits.begin(), commits.end());
  return run_stoppable(cache, repo, args, std::move(previous));
}

OperationResult revert_commit(internal::StatusCache& cache, std::string_view repo_path,
                              std::string_view hash, bool no_commit) {
  SuiteRepo repo = open_suite_repo(repo_path);
  const std::string commit = checked_ref(hash);
  std::optional<std::string> previous = read_head_hash(repo.root);
  GitArgs args = {"revert", "--no-edit"};
  if (no_commit) args.push_back("--no-commit");
  if (is_merge_commit(repo.root, commit)) args.insert(args.end(), {"-m", "1"});
  args.push_back(commit);
  return run_stoppable(cache, repo, args, std::move(previous));
}

// ---- mail patches --------------------------------------------------------------------------

std::string format_patches(std::string_view repo_path, const std::vector<std::string>& hashes) {
  SuiteRepo repo = open_suite_repo(repo_path);
  std::string joined;
  for (const std::string& hash : hashes)
    joined += run_git_checked(repo.root,
                              {"format-patch", "-1", "--stdout", "--binary", checked_ref(hash)});
  return joined;
}

OperationResult apply_mail_patch(internal::StatusCache& cache, std::string_view repo_path,
                                 std::string_view patch, bool three_way) {
  SuiteRepo repo = open_suite_repo(repo_path);
  if (util::trim_unicode(patch).empty()) throw util::Error("补丁内容为空");
  std::optional<std::string> previous = read_head_hash(repo.root);
  GitArgs args = {"am"};
  if (three_way) args.push_back("--3way");
  return run_stoppable(cache, repo, args, std::move(previous), std::string(patch));
}

// ---- conflicts -----------------------------------------------------------------------------

namespace {

std::optional<std::string> read_conflict_stage(const std::filesystem::path& root,
                                               const std::string& rel, char stage) {
  try {
    GitRunOutput output =
        run_git_raw(root, {"cat-file", "-p", index_object(rel, stage)});
    if (output.success) return std::move(output.stdout_text);
  } catch (const util::Error&) {
    // git could not start: the version is simply not there
  }
  return std::nullopt;
}

// The commit a submodule's conflict holds at the stage ('2' ours, '3' theirs); none when that
// stage is no submodule or is absent.
std::optional<std::string> conflict_gitlink(const std::filesystem::path& root,
                                            const std::string& rel, char stage) {
  const std::string listed = run_git_checked(root, {"ls-files", "-s", "-z", "--", rel});
  internal::NulRecords records(listed);
  for (std::string_view record; records.next(record);) {
    // "MODE OID STAGE<tab>path"
    const std::size_t tab = record.find('\t');
    if (tab == std::string_view::npos || record.substr(tab + 1) != rel) continue;
    const std::vector<std::string_view> head = util::split(record.substr(0, tab), ' ');
    if (head.size() == 3 && head[0] == "160000" && head[2].size() == 1 && head[2][0] == stage)
      return std::string(head[1]);
  }
  return std::nullopt;
}

}  // namespace

ConflictVersions conflict_versions(std::string_view repo_path, std::string_view path) {
  SuiteRepo repo = open_suite_repo(repo_path);
  const std::string rel = validate_path_in_repo(repo.root, path);
  ConflictVersions versions;
  versions.base = read_conflict_stage(repo.root, rel, '1');
  versions.ours = read_conflict_stage(repo.root, rel, '2');
  versions.theirs = read_conflict_stage(repo.root, rel, '3');
  try {
    versions.working = util::to_valid_utf8(read_work_tree_entry(repo.root, rel));
  } catch (const util::Error&) {
    versions.working = std::nullopt;
  }
  for (const auto* text : {&versions.base, &versions.ours, &versions.theirs, &versions.working})
    if (*text && fails_text_test(**text)) {
      versions.is_binary = true;
      break;
    }
  return versions;
}

void resolve_conflict(internal::StatusCache& cache, std::string_view repo_path,
                      std::string_view path, std::string_view strategy,
                      const std::optional<std::string>& content) {
  SuiteRepo repo = open_suite_repo(repo_path);
  const std::string rel = validate_path_in_repo(repo.root, path);
  if (strategy == "ours" || strategy == "theirs") {
    // A submodule's side is a commit, which `checkout --ours/--theirs` leaves alone: that
    // side's commit is staged as git's merge tools do.
    if (auto commit = conflict_gitlink(repo.root, rel, strategy == "ours" ? '2' : '3')) {
      run_git_checked(repo.root, {"update-index", "--add", "--replace", "--cacheinfo",
                                  "160000," + *commit + "," + rel});
      drop_quick_status(cache, repo);
      return;
    }
    GitRunOutput checkout =
        run_git_raw(repo.root, {"checkout", "--" + std::string(strategy), "--", rel});
    // A side that deleted the file has no version to check out: the path goes.
    if (checkout.success)
      run_git_checked(repo.root, {"add", "--", rel});
    else
      run_git_checked(repo.root, {"rm", "-q", "--", rel});
  } else if (strategy == "mark") {
    run_git_checked(repo.root, {"add", "--", rel});
  } else if (strategy == "delete") {
    run_git_checked(repo.root, {"rm", "-q", "--", rel});
  } else if (strategy == "content") {
    if (!content) throw util::Error("缺少合并后的内容");
    try {
      // The repository is opened once and the file written beneath it: a folder on the way
      // swapped for a link since the check leads the write nowhere else, and the entry itself
      // is written (a link there is refused, never written through).
      util::UniqueFd root = util::open_folder(repo.root);
      util::PlaceBeneath place = util::place_beneath(root.get(), repo.root, rel);
      util::write_file_beneath(place.folder.get(), place.name, *content);
    } catch (const util::LeftFolderError&) {
      throw util::Error("写入文件失败: 路径经过符号链接，未写入: " + rel);
    } catch (const util::NotRegularFileError& e) {
      // A named pipe, a socket or a device at the name: refused at once, left as it is.
      throw util::Error(std::string("写入文件失败: ") + e.what());
    } catch (const util::FileError& e) {
      throw util::Error("写入文件失败: " + std::string(std::strerror(e.error_number())));
    }
    run_git_checked(repo.root, {"add", "--", rel});
  } else {
    throw util::Error("未知的冲突解决方式: " + std::string(strategy));
  }
  drop_quick_status(cache, repo);
}

// ---- operation control ---------------------------------------------------------------------

ConflictOutput operation_control(internal::StatusCache& cache, std::string_view repo_path,
                                 std::string_view action) {
  SuiteRepo repo = open_suite_repo(repo_path);
  std::optional<std::string> operation = detect_git_operation(repo.root);
  if (!operation) throw util::Error("当前没有进行中的合并/变基等操作");
  std::string option;
  if (action == "continue" || action == "skip" || action == "abort")
    option = "--" + std::string(action);
  else
    throw util::Error("未知操作: " + std::string(action));
  if (*operation == "bisect") throw util::Error("请在终端中处理 bisect");
  if (*operation == "merge" && option == "--skip") throw util::Error("合并操作不支持跳过");
  if (option == "--continue" && has_conflicted_paths(repo.root))
    throw util::Error("仍有未解决的冲突文件");
  ConflictAwareOutcome outcome =
      run_git_conflict_aware(repo.root, {*operation, option}, std::nullopt, false);
  drop_quick_status(cache, repo);
  return {std::move(outcome.output), outcome.conflicts};
}

}  // namespace halcyra::zulk_git::suite
