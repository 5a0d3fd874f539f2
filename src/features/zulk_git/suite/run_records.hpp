// What a back end killed while git ran leaves in a repository: git's lock files (index.lock,
// HEAD.lock, a ref's or the stash's .lock), which every later change then meets as "File
// exists". A git run is ended with SIGTERM where it can be (its death signal, the runner's own
// end), on which git removes them; for the rest, every run is recorded in the recovery folder
// (one small file per repository with runs in flight in this process, made before the first and
// removed after the last, held locked meanwhile), and the next start removes the locks a
// recorded run left where no git runs now.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace halcyra::app {
class StartupSteps;
}

namespace halcyra::zulk_git::suite {

// A git run in cwd under way: recorded while it lives. Never throws: a record that cannot be
// written (a full data disk) only leaves the run unrecorded.
class GitRunRecord {
 public:
  explicit GitRunRecord(const std::filesystem::path& cwd);
  ~GitRunRecord();
  GitRunRecord(const GitRunRecord&) = delete;
  GitRunRecord& operator=(const GitRunRecord&) = delete;

 private:
  std::string key_;
};

// The lock files that recorded runs of ended processes left, removed where the repository has
// no git running in it now and the lock is no older than the record (made while our runs were
// under way); a record whose repository has a git running stays for a later start. Answers the
// removed paths. Records in `folder` (the recovery folder when empty).
std::vector<std::string> remove_locks_of_killed_git_runs(const std::filesystem::path& folder = {});

// The start step that does it, in the data phase before any command runs.
void register_zulk_git_startup(app::StartupSteps& steps);

}  // namespace halcyra::zulk_git::suite
