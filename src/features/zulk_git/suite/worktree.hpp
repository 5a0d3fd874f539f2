// Linked worktrees: listing, adding, removing, moving, locking and git's upkeep of their
// records. Worktree paths are checked so that they never reach git as options; a relative
// path is taken from the repository root. Block; throw util::Error with the text the front
// end gets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/zulk_git/suite/options.hpp"
#include "features/zulk_git/suite/results.hpp"

namespace halcyra::zulk_git::suite {

// The path trimmed, absolute (a relative one joined to root, ".." steps kept); "路径无效: "
// and the text as received when it is blank, begins with "-" or holds a control character.
std::string resolve_worktree_path(const std::filesystem::path& root, std::string_view text);
// Both paths exist and name the same file after links are resolved.
bool same_canonical_path(const std::filesystem::path& a, const std::filesystem::path& b);

std::vector<WorktreeEntry> worktree_list(std::string_view repo_path);
// The path the worktree was created at.
std::string worktree_add(std::string_view repo_path, const WorktreeAddOptions& options);
void worktree_remove(std::string_view repo_path, std::string_view path, bool force);
void worktree_move(std::string_view repo_path, std::string_view path, std::string_view new_path);
void worktree_lock(std::string_view repo_path, std::string_view path, bool lock,
                   const std::optional<std::string>& reason);
// "prune" or "repair"; git's report.
std::string worktree_maintain(std::string_view repo_path, std::string_view action);

}  // namespace halcyra::zulk_git::suite
