// Remotes and the exchange of commits with them: listing and editing remotes, fetch, pull
// (which reports a stop on conflicts instead of failing) and push. Each opens the repository
// first, validates its arguments while it builds git's argument list, runs git once in the
// repository root and throws util::Error with the text the front end gets.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "features/zulk_git/suite/options.hpp"
#include "features/zulk_git/suite/ref_results.hpp"
#include "features/zulk_git/suite/results.hpp"
#include "features/zulk_git/suite/runner.hpp"

namespace halcyra::zulk_git::internal {
class StatusCache;
}

namespace halcyra::zulk_git::suite {

// Sorted by the bytes of the names.
std::vector<RemoteEntry> git_remotes(std::string_view repo_path);
void remote_add(std::string_view repo_path, std::string_view name, std::string_view url);
void remote_remove(std::string_view repo_path, std::string_view name);
void remote_rename(std::string_view repo_path, std::string_view name, std::string_view new_name);
void remote_set_url(std::string_view repo_path, std::string_view name, std::string_view url);

std::string git_fetch(internal::StatusCache& cache, std::string_view repo_path,
                      const FetchOptions& options);
ConflictOutput git_pull(internal::StatusCache& cache, std::string_view repo_path,
                        const PullOptions& options);
std::string git_push_advanced(internal::StatusCache& cache, std::string_view repo_path,
                              const PushOptions& options);

// The argument lists, built (and their values validated) as the commands build them.
GitArgs fetch_args(const FetchOptions& options);
GitArgs pull_args(const std::filesystem::path& root, const PullOptions& options);
GitArgs push_args(const std::filesystem::path& root, const PushOptions& options);

}  // namespace halcyra::zulk_git::suite
