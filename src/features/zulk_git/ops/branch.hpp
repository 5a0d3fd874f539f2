// Local branches: list them, switch to one, create one at HEAD.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/zulk_git/ops/frame.hpp"

namespace halcyra::zulk_git::ops {

struct GitBranch {
  std::string name;
  bool is_current = false;
};

struct GitBranchesResult {
  bool success = false;
  std::vector<GitBranch> branches;
  std::string current_branch;  // "" when none is marked, and on failure
  std::optional<std::string> error;
};

struct GitCheckoutResult {
  bool success = false;
  std::optional<std::string> message;
  std::optional<std::string> branch;
  std::optional<std::string> error;
};

struct GitCreateBranchResult {
  bool success = false;
  std::optional<std::string> message;
  std::optional<std::string> branch;
  std::optional<bool> checkout;  // none: stopped before the branch was created
  std::optional<std::string> error;
};

// `git branch --list`'s format: a line a branch, its current-branch mark and full name
// NUL-separated, so a branch checked out in another worktree or a symbolic one is listed by its
// name alone (no "+ " or " -> target").
inline constexpr const char* kBranchListFormat = "--format=%(HEAD)%00%(refname)";
// The lines of `git branch --list` with kBranchListFormat.
GitBranchesResult parse_branch_list(std::string_view output);
GitBranchesResult list_branches(const std::string& repo_path);
GitCheckoutResult checkout_branch(const std::string& repo_path, const std::string& branch_name);
GitCreateBranchResult create_branch(const std::string& repo_path, const std::string& branch_name,
                                    bool checkout);

}  // namespace halcyra::zulk_git::ops

HALCYRA_RECORD(halcyra::zulk_git::ops::GitBranch, "GitBranch", field("name", &T::name),
               field("isCurrent", &T::is_current));

HALCYRA_RECORD(halcyra::zulk_git::ops::GitBranchesResult, "GitBranchesResult",
               field("success", &T::success), field("branches", &T::branches),
               field("currentBranch", &T::current_branch), field("error", &T::error));

HALCYRA_RECORD(halcyra::zulk_git::ops::GitCheckoutResult, "GitCheckoutResult",
               field("success", &T::success), field("message", &T::message),
               field("branch", &T::branch), field("error", &T::error));

HALCYRA_RECORD(halcyra::zulk_git::ops::GitCreateBranchResult, "GitCreateBranchResult",
               field("success", &T::success), field("message", &T::message),
               field("branch", &T::branch), field("checkout", &T::checkout),
               field("error", &T::error));
