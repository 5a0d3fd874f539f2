// Commands that move a branch or stop half-way: reset with its preview, squash and undo
// behind the HEAD guard; merge, rebase, cherry-pick, revert and mail patches, whose stops on
// conflicts are answers rather than rejections; the versions of a conflicted file and its
// resolution; continuing, skipping or aborting the operation in progress. Block; throw
// util::Error with the text the front end gets. Revisions are checked trimmed and reach git
// trimmed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/zulk_git/suite/options.hpp"
#include "features/zulk_git/suite/results.hpp"
#include "features/zulk_git/suite/runner.hpp"

namespace halcyra::zulk_git::internal {
class StatusCache;
}

namespace halcyra::zulk_git::suite {

ResetPreview reset_preview(std::string_view repo_path, std::string_view target);
// HEAD before the reset. An absent or empty expected_head compares nothing.
std::optional<std::string> reset_branch(internal::StatusCache& cache, std::string_view repo_path,
                                        std::string_view target, std::string_view mode,
                                        const std::optional<std::string>& expected_head);
// One commit of everything after base; HEAD goes back where it was when the commit fails.
std::optional<std::string> squash_commits(internal::StatusCache& cache, std::string_view repo_path,
                                          std::string_view base, std::string_view message,
                                          const std::optional<std::string>& expected_head);
void undo_last_commit(internal::StatusCache& cache, std::string_view repo_path,
                      const std::string& expected_head);

GitArgs merge_args(const MergeOptions& options);
OperationResult merge_branch(internal::StatusCache& cache, std::string_view repo_path,
                             const MergeOptions& options);
OperationResult rebase_branch(internal::StatusCache& cache, std::string_view repo_path,
                              std::string_view onto, bool autostash);
OperationResult cherry_pick(internal::StatusCache& cache, std::string_view repo_path,
                            const std::vector<std::string>& hashes, bool no_commit);
OperationResult revert_commit(internal::StatusCache& cache, std::string_view repo_path,
                              std::string_view hash, bool no_commit);

std::string format_patches(std::string_view repo_path, const std::vector<std::string>& hashes);
OperationResult apply_mail_patch(internal::StatusCache& cache, std::string_view repo_path,
                                 std::string_view patch, bool three_way);

ConflictVersions conflict_versions(std::string_view repo_path, std::string_view path);
void resolve_conflict(internal::StatusCache& cache, std::string_view repo_path,
                      std::string_view path, std::string_view strategy,
                      const std::optional<std::string>& content);

ConflictOutput operation_control(internal::StatusCache& cache, std::string_view repo_path,
                                 std::string_view action);

}  // namespace halcyra::zulk_git::suite
