// Local branches: list them, switch to one, create one at HEAD.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zulk_git/ops/frame.hpp"

namespace halcyra::zulk_git::quick {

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

// The lines of `git branch --list`.
GitBranchesResult parse_branch_list(std::string_view output);
GitBranchesResult list_branches(const std::string& repo_path);
GitCheckoutResult checkout_branch(const std::string& repo_path, const std::string& branch_name);
GitCreateBranchResult create_branch(const std::string& repo_path, const std::string& branch_name,
                                    bool checkout);

}  // namespace halcyra::zulk_git::quick

template <>
struct halcyra::json::RecordTraits<halcyra::zulk_git::quick::GitBranch> {
  using T = halcyra::zulk_git::quick::GitBranch;
  static constexpr std::string_view name = "GitBranch";
  static constexpr auto fields =
      std::make_tuple(field("name", &T::name), field("isCurrent", &T::is_current));
};

template <>
struct halcyra::json::RecordTraits<halcyra::zulk_git::quick::GitBranchesResult> {
  using T = halcyra::zulk_git::quick::GitBranchesResult;
  static constexpr std::string_view name = "GitBranchesResult";
  static constexpr auto fields =
      std::make_tuple(field("success", &T::success), field("branches", &T::branches),
                      field("currentBranch", &T::current_branch), field("error", &T::error));
};

template <>
struct halcyra::json::RecordTraits<halcyra::zulk_git::quick::GitCheckoutResult> {
  using T = halcyra::zulk_git::quick::GitCheckoutResult;
  static constexpr std::string_view name = "GitCheckoutResult";
  static constexpr auto fields =
      std::make_tuple(field("success", &T::success), field("message", &T::message),
                      field("branch", &T::branch), field("error", &T::error));
};

template <>
struct halcyra::json::RecordTraits<halcyra::zulk_git::quick::GitCreateBranchResult> {
  using T = halcyra::zulk_git::quick::GitCreateBranchResult;
  static constexpr std::string_view name = "GitCreateBranchResult";
  static constexpr auto fields = std::make_tuple(
      field("success", &T::success), field("message", &T::message), field("branch", &T::branch),
      field("checkout", &T::checkout), field("error", &T::error));
};
