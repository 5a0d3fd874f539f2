#include "features/zulk_git/suite/worktree.hpp"

#include "util/error.hpp"
#include "util/file_names.hpp"
#include "util/text.hpp"
#include "features/zulk_git/suite/frame.hpp"
#include "features/zulk_git/suite/repo.hpp"
#include "features/zulk_git/suite/runner.hpp"

namespace halcyra::zulk_git::suite {

std::string resolve_worktree_path(const std::filesystem::path& root, std::string_view text) {
  // The folder as named, never trimmed: "wt " is another folder than "wt". One that begins
  // with "-", after blanks too, is refused: it reads as an option.
  bool bad = util::name_as_given(text).empty();
  for (std::size_t pos = 0; !bad && pos < text.size();) {
    const std::size_t at = pos;
    if (util::is_unicode_whitespace(util::decode_utf8(text, pos))) continue;
    bad = text[at] == '-';
    break;
  }
  for (std::size_t pos = 0; !bad && pos < text.size();)
    bad = is_control_character(util::decode_utf8(text, pos));
  if (bad) throw util::Error("路径无效: " + std::string(text));
  std::filesystem::path path(text);
  return path.is_absolute() ? path.string() : (root / path).string();
}

bool same_canonical_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code error_a, error_b;
  std::filesystem::path ca = std::filesystem::canonical(a, error_a);
  std::filesystem::path cb = std::filesystem::canonical(b, error_b);
  return !error_a && !error_b && ca == cb;
}

std::vector<WorktreeEntry> worktree_list(std::string_view repo_path) {
  SuiteRepo repo = open_suite_repo(repo_path);
  std::vector<WorktreeEntry> entries =
      parse_worktree_blocks(run_git_checked(repo.root, {"worktree", "list", "--porcelain", "-z"}));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].is_main = i == 0;
    entries[i].is_current = same_canonical_path(entries[i].path, repo.root);
  }
  return entries;
}

std::string worktree_add(std::string_view repo_path, const WorktreeAddOptions& options) {
  SuiteRepo repo = open_suite_repo(repo_path);
  const std::string path = resolve_worktree_path(repo.root, options.path);
  GitArgs args = {"worktree", "add"};
  auto start_point = [&] {
    if (auto start = trimmed_or_none(options.start_point)) {
      validate_ref_name(*start);
      args.push_back(*start);
    }
  };
  if (auto new_branch = trimmed_or_none(options.new_branch)) {
    validate_branch_name(repo.root, *new_branch);
    args.insert(args.end(), {"-b", *new_branch, path});
    start_point();
  } else if (options.detach.value_or(false)) {
    args.insert(args.end(), {"--detach", path});
    start_point();
  } else if (auto branch = trimmed_or_none(options.branch)) {
    validate_ref_name(*branch);
    args.insert(args.end(), {path, *branch});
  } else {
    throw util::Error("请选择要检出的分支");
  }
  run_git_checked_owned(repo.root, std::move(args));
  return path;
}

void worktree_remove(std::string_view repo_path, std::string_view path, bool force) {
  SuiteRepo repo = open_suite_repo(repo_path);
  GitArgs args = {"worktree", "remove"};
  if (force) args.push_back("--force");
  args.push_back(resolve_worktree_path(repo.root, path));
  run_git_checked_owned(repo.root, std::move(args));
}

void worktree_move(std::string_view repo_path, std::string_view path, std::string_view new_path) {
  SuiteRepo repo = open_suite_repo(repo_path);
  std::string from = resolve_worktree_path(repo.root, path);
  std::string to = resolve_worktree_path(repo.root, new_path);
  run_git_checked_owned(repo.root, {"worktree", "move", std::move(from), std::move(to)});
}

void worktree_lock(std::string_view repo_path, std::string_view path, bool lock,
                   const std::optional<std::string>& reason) {
  SuiteRepo repo = open_suite_repo(repo_path);
  std::string resolved = resolve_worktree_path(repo.root, path);
  GitArgs args = {"worktree", lock ? "lock" : "unlock"};
  if (auto why = trimmed_or_none(reason); lock && why) args.insert(args.end(), {"--reason", *why});
  args.push_back(std::move(resolved));
  run_git_checked_owned(repo.root, std::move(args));
}

std::string worktree_maintain(std::string_view repo_path, std::string_view action) {
  SuiteRepo repo = open_suite_repo(repo_path);
  if (action == "prune") return run_git_checked(repo.root, {"worktree", "prune", "-v"});
  if (action == "repair") return run_git_checked(repo.root, {"worktree", "repair"});
  throw util::Error("未知操作: " + std::string(action));
}

}  // namespace halcyra::zulk_git::suite
