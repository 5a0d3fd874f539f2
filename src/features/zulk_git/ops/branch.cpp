#include "features/zulk_git/ops/branch.hpp"

#include "features/zulk_git/internal/fields.hpp"
#include "util/text.hpp"

namespace halcyra::zulk_git::ops {

namespace {

GitCheckoutResult checkout_failure(std::string text) {
  return {false, std::nullopt, std::nullopt, std::move(text)};
}

GitCreateBranchResult create_failure(std::optional<bool> checkout, std::string text) {
  return {false, std::nullopt, std::nullopt, checkout, std::move(text)};
}

// "--" after the name: a name that is no branch is refused by git instead of being read as
// a path, which would overwrite that file's local changes.
GitArgs checkout_args(const std::string& branch_name) {
  return {"checkout", branch_name, "--"};
}

}  // namespace

GitBranchesResult parse_branch_list(std::string_view output) {
  GitBranchesResult result{true, {}, "", std::nullopt};
  internal::FieldRecords records(output, 2, '\n');
  for (std::vector<std::string_view> fields; records.next(fields);) {
    // A detached HEAD's entry has its description, "(HEAD detached at …)", for a name.
    std::string_view name = fields[1];
    if (name.substr(0, 11) == "refs/heads/") name.remove_prefix(11);
    if (name.empty()) continue;
    const bool current = fields[0] == "*";
    if (current) result.current_branch = std::string(name);
    result.branches.push_back({std::string(name), current});
  }
  return result;
}

GitBranchesResult list_branches(const std::string& repo_path) {
  try {
    std::filesystem::path root = open_repository(repo_path);
    GitRunOutput out = suite::run_git_command(root, {"branch", "--list", kBranchListFormat});
    if (!out.success) return {false, {}, "", failure_text(out)};
    return parse_branch_list(out.stdout_text);
  } catch (const util::Error& e) {
    return {false, {}, "", e.what()};
  }
}

GitCheckoutResult checkout_branch(const std::string& repo_path, const std::string& branch_name) {
  try {
    refuse_option_like("分支名", branch_name);
    std::filesystem::path root = open_repository(repo_path);
    GitRunOutput out = suite::run_git_command(root, checkout_args(branch_name));
    if (failed_with_marker(out)) return checkout_failure(failure_text(out));
    return {true, output_or_stderr(out), branch_name, std::nullopt};
  } catch (const util::Error& e) {
    return checkout_failure(e.what());
  }
}

GitCreateBranchResult create_branch(const std::string& repo_path, const std::string& branch_name,
                                    bool checkout) {
  try {
    refuse_option_like("分支名", branch_name);
    std::filesystem::path root = open_repository(repo_path);
    GitRunOutput created = suite::run_git_command(root, {"branch", branch_name});
    if (failed_with_marker(created)) return create_failure(std::nullopt, failure_text(created));
    if (!checkout) return {true, output_or_stderr(created), branch_name, false, std::nullopt};
    try {
      GitRunOutput out = suite::run_git_command(root, checkout_args(branch_name));
      if (failed_with_marker(out)) return create_failure(true, failure_text(out));
      return {true, output_or_stderr(out), branch_name, true, std::nullopt};
    } catch (const util::Error& e) {
      return create_failure(true, e.what());
    }
  } catch (const util::Error& e) {
    return create_failure(std::nullopt, e.what());
  }
}

}  // namespace halcyra::zulk_git::ops
