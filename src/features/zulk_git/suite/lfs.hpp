// Git LFS through the `git lfs` command: the repository's LFS state (availability, filter,
// patterns of the root .gitattributes, the files of the current commit) and one LFS
// operation per call. Throws util::Error with the text the front end gets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "features/zulk_git/suite/ref_results.hpp"

namespace halcyra::zulk_git::internal {
class StatusCache;
}

namespace halcyra::zulk_git::suite {

LfsState lfs_state(std::string_view repo_path);
// action: install, track, untrack, fetch, pull, prune or migrate.
std::string lfs_action(internal::StatusCache& cache, std::string_view repo_path,
                       std::string_view action, const std::optional<std::string>& pattern);

}  // namespace halcyra::zulk_git::suite
