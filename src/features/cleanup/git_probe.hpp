// What removing a git working copy would lose: changes, stashes, a missing upstream and
// unpushed commits, in one summary line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace halcyra::cleanup {

struct CleanupGitCheck {
  std::string summary;
  bool clean = false;
};

struct CleanupGitRun {
  int exit_code = -1;
  std::string stdout_text;  // UTF-8, as the git runner gives it
};

// git in folder through the git runner, with hooks, pager and signing switched off; none when
// git cannot be started or ended by a signal.
std::optional<CleanupGitRun> run_cleanup_git(const std::string& folder,
                                             const std::vector<std::string>& args);
// None when the folder holds no ".git" entry.
std::optional<CleanupGitCheck> probe_git(const std::string& folder);

}  // namespace halcyra::cleanup

HALCYRA_RECORD(halcyra::cleanup::CleanupGitCheck, "CleanupGitCheck",
               field("summary", &T::summary), field("clean", &T::clean));
