// Branches, tags and upstream tracking: the reference listing and the commands that create,
// delete, rename, check out and push references. Each opens the repository first (the frame's
// two checks), validates its own arguments, runs git in the repository root and throws
// util::Error with the text the front end gets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "features/zulk_git/suite/ref_results.hpp"
#include "features/zulk_git/suite/runner.hpp"

namespace halcyra::zulk_git::internal {
class StatusCache;
}

namespace halcyra::zulk_git::suite {

// One for-each-ref run over refs/heads, refs/remotes and refs/tags, beside the remote names.
RefList read_refs(const std::filesystem::path& root);
// The repository's remote sections as `git config -z --get-regexp '^remote\.'` gives them
// ("" when there is none).
GitArgs remote_config_args();
std::string read_remote_config(const std::filesystem::path& root);
RefList git_refs(std::string_view repo_path);

void branch_create(internal::StatusCache& cache, std::string_view repo_path, std::string_view name,
                   const std::optional<std::string>& start_point, bool checkout);
// The full hash the deleted branch pointed to.
std::string branch_delete(std::string_view repo_path, std::string_view name, bool force);
void branch_rename(internal::StatusCache& cache, std::string_view repo_path, std::string_view name,
                   std::string_view new_name);
// The branch (or, detached, the commit) checked out before; none when HEAD had no commit.
std::optional<std::string> checkout_ref(internal::StatusCache& cache, std::string_view repo_path,
                                        std::string_view target, bool detach,
                                        const std::optional<std::string>& track_as);

void tag_create(std::string_view repo_path, std::string_view name,
                const std::optional<std::string>& target, const std::optional<std::string>& message,
                bool force);
// The object id the tag named before it was deleted.
std::string tag_delete(std::string_view repo_path, std::string_view name);
std::string tag_push(std::string_view repo_path, std::string_view remote,
                     const std::optional<std::string>& name, bool remove, bool force);

// A blank or absent upstream clears it.
void set_upstream(std::string_view repo_path, std::string_view branch,
                  const std::optional<std::string>& upstream);
std::string remote_branch_delete(std::string_view repo_path, std::string_view remote,
                                 std::string_view branch);

}  // namespace halcyra::zulk_git::suite
