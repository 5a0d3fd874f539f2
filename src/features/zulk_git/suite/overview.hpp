// The repository overview and the machine's git capabilities.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "features/zulk_git/suite/status.hpp"

namespace halcyra::zulk_git::suite {

struct RepoOverview {
  bool is_repo = false;
  std::string root;
  std::optional<std::string> branch;
  std::optional<std::string> head;
  std::optional<std::string> head_short;
  bool detached = false;
  bool has_commits = false;
  std::optional<std::string> upstream;
  std::int64_t ahead = 0;
  std::int64_t behind = 0;
  std::optional<std::string> operation;
  std::int64_t stash_count = 0;
  std::vector<std::string> remotes;
  GitStatusSummary status;
};

struct GitCapabilities {
  std::string git_version;
  std::optional<std::string> lfs_version;
  bool subtree = false;
};

// Blocking; throws util::Error.
RepoOverview repo_overview(std::string_view repo_path);
GitCapabilities probe_git_capabilities(std::string_view repo_path);

}  // namespace halcyra::zulk_git::suite

HALCYRA_RECORD(halcyra::zulk_git::suite::RepoOverview, "RepoOverview", field("isRepo", &T::is_repo),
               field("root", &T::root), field("branch", &T::branch), field("head", &T::head),
               field("headShort", &T::head_short), field("detached", &T::detached),
               field("hasCommits", &T::has_commits), field("upstream", &T::upstream),
               field("ahead", &T::ahead), field("behind", &T::behind),
               field("operation", &T::operation), field("stashCount", &T::stash_count),
               field("remotes", &T::remotes), field("status", &T::status));

HALCYRA_RECORD(halcyra::zulk_git::suite::GitCapabilities, "GitCapabilities",
               field("gitVersion", &T::git_version), field("lfsVersion", &T::lfs_version),
               field("subtree", &T::subtree));
