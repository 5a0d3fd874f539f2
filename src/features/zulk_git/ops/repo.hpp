// Is a folder in a git work tree, and git init.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "features/zulk_git/ops/frame.hpp"

namespace halcyra::zulk_git::ops {

struct IsRepoResult {
  bool is_repo = false;
  std::optional<std::string> path;   // the canonical folder examined (top level when a repo)
  std::optional<std::string> error;  // set when the question has no answer
};

IsRepoResult probe_repository(std::string_view repo_path);
GitOperationResult init_repository(std::string_view repo_path);

}  // namespace halcyra::zulk_git::ops

HALCYRA_RECORD(halcyra::zulk_git::ops::IsRepoResult, "IsRepoResult", field("isRepo", &T::is_repo),
               field("path", &T::path), field("error", &T::error));
