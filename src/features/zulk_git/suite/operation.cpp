#include "features/zulk_git/suite/operation.hpp"

#include <sys/stat.h>

#include "util/text.hpp"
#include "features/zulk_git/suite/repo.hpp"

namespace halcyra::zulk_git::suite {

namespace {

bool entry_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::optional<std::string> detect_git_operation(const std::filesystem::path& root) {
  const std::filesystem::path git_dir = git_absolute_git_dir(root);
  if (entry_exists(git_dir / "rebase-merge")) return "rebase";
  if (entry_exists(git_dir / "rebase-apply"))
    return entry_exists(git_dir / "rebase-apply" / "applying") ? "am" : "rebase";
  if (entry_exists(git_dir / "MERGE_HEAD")) return "merge";
  if (entry_exists(git_dir / "CHERRY_PICK_HEAD")) return "cherry-pick";
  if (entry_exists(git_dir / "REVERT_HEAD")) return "revert";
  if (entry_exists(git_dir / "BISECT_LOG")) return "bisect";
  return std::nullopt;
}

bool has_conflicted_paths(const std::filesystem::path& root) {
  // Each name ends in a NUL and is kept as git prints it: a file named " " is a name too.
  const std::string out = run_git_checked(root, {"diff", "--name-only", "--diff-filter=U", "-z"});
  for (std::string_view name : util::split(out, '\0'))
    if (!name.empty()) return true;
  return false;
}

ConflictAwareOutcome run_git_conflict_aware(const std::filesystem::path& root, const GitArgs& args,
                                            const std::optional<std::string>& input,
                                            bool operation_counts) {
  GitRunOutput output = run_git_command(root, args, input, non_interactive_editor_env());
  if (output.success) return {git_combined_output(output), false};
  if (has_conflicted_paths(root) || (operation_counts && detect_git_operation(root)))
    return {git_combined_output(output), true};
  throw util::Error(git_failure_text(output));
}

}  // namespace halcyra::zulk_git::suite
