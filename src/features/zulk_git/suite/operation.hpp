// Operations that can stop half-way (merge, rebase, cherry-pick, revert, mail-patch
// application, bisection): naming the one in progress, and running a command that may stop
// on conflicts so the caller can tell such a stop from a plain failure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "features/zulk_git/suite/runner.hpp"

namespace halcyra::zulk_git::suite {

// "rebase", "am", "merge", "cherry-pick", "revert", "bisect", or none, read from the
// entries of the git directory (rebase-merge, rebase-apply[/applying], MERGE_HEAD,
// CHERRY_PICK_HEAD, REVERT_HEAD, BISECT_LOG, the first that exists).
std::optional<std::string> detect_git_operation(const std::filesystem::path& root);

// Whether the index holds unmerged paths (git diff --name-only --diff-filter=U -z).
bool has_conflicted_paths(const std::filesystem::path& root);

struct ConflictAwareOutcome {
  std::string output;  // git_combined_output of the run
  bool conflicts = false;
};

// Runs git with the editor variables set. Success: (output, false). A failure that left
// unmerged paths or an operation in progress: (output, true). Any other failure throws
// util::Error(git_failure_text). Where the operation was in progress before the run (its
// continue, skip or abort), operation_counts is false and only unmerged paths tell a conflict:
// a continue git refuses ("nothing to commit") is its failure.
ConflictAwareOutcome run_git_conflict_aware(const std::filesystem::path& root, const GitArgs& args,
                                            const std::optional<std::string>& input = std::nullopt,
                                            bool operation_counts = true);

}  // namespace halcyra::zulk_git::suite
