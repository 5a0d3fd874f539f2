// The history commands: one page of the commit history with its filters, one commit in
// detail, and the changed files between two revisions. Block; throw util::Error with the
// text the front end gets.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "features/zulk_git/suite/options.hpp"
#include "features/zulk_git/suite/results.hpp"
#include "features/zulk_git/suite/runner.hpp"
#include "json/seeded_map.hpp"

namespace halcyra::zulk_git::suite {

// git log with kCommitLogFormat and then args, in the root.
std::vector<CommitSummary> read_log_records(const std::filesystem::path& root, const GitArgs& args);

// The arguments after the format for one history page; has_head says whether HEAD resolves.
// Checks the revisions and the path.
GitArgs history_log_args(const std::filesystem::path& root, const HistoryQuery& query,
                         bool has_head);
// The page size a query asks for: 100 by default, within 1..1000.
std::uint32_t history_page_limit(const HistoryQuery& query);

// Which repositories had their commit-graph looked after lately, so that each gets at most one
// write an hour from this process (a write that finds nothing new leaves the file's time).
class CommitGraphUpkeep {
 public:
  static CommitGraphUpkeep& of(app::App& app);
  // True when the repository at root was not tried within the last hour; marks it tried.
  bool claim(const std::filesystem::path& root);

 private:
  std::mutex mutex_;
  json::SeededStringMap<std::chrono::steady_clock::time_point> tried_;
};

// One page of the history. `git log --date-order` orders by the generation numbers of a
// commit-graph, and without one (a fresh clone has none) it reads every commit before the
// first line; so a page of HEAD's history without filters, whose log runs beside the opening
// probe, is read without a graph in git's plain walk, which stops after the page and gives the
// same page where the commits before it have one parent each, and falls back to --date-order
// at a merge. Given `upkeep`,
// a page whose repository has no graph or one an hour old (and not tried within the hour)
// names the repository's root in `graph_due`, for the caller to write the graph with
// `write_commit_graph` after answering.
HistoryPage git_history(std::string_view repo_path, const HistoryQuery& query,
                        CommitGraphUpkeep* upkeep = nullptr,
                        std::optional<std::filesystem::path>* graph_due = nullptr);
// Writes the repository's commit-graph (missing: written; else a layer added). It is a cache
// file beside the objects: no history changes, and git ignores it where it does not apply. A
// failed write (a read-only repository, another writer holding the lock) changes nothing.
void write_commit_graph(const std::filesystem::path& root);

// Joins `git diff --name-status -z` and `git diff --numstat -z` output into file changes, in
// name-status order.
std::vector<FileChange> join_name_status(std::string_view name_status, std::string_view numstat);
// The changed files from one revision to another (both passed to git unchanged).
std::vector<FileChange> parse_diff_name_status(const std::filesystem::path& root,
                                               std::string_view from, std::string_view to);

CommitInfo git_commit_info(std::string_view repo_path, std::string_view hash);

// Commits on each side of two revisions (at most 500 each), their merge base and the files
// changed from the merge base (or base) to target.
CompareResult git_compare(std::string_view repo_path, std::string_view base,
                          std::string_view target);
// The reflog of a reference (HEAD by default), newest first; none when it has no reflog.
std::vector<ReflogEntry> git_reflog(std::string_view repo_path,
                                    const std::optional<std::string>& reference,
                                    std::optional<std::uint32_t> limit);
// Fixed-text search of the tracked files of the work tree or of a revision; git is stopped
// once the hit limit (500 by default, within 1..5000) is reached.
std::vector<GrepMatch> git_grep(std::string_view repo_path, std::string_view query,
                                bool ignore_case, const std::optional<std::string>& rev,
                                std::optional<std::uint32_t> limit);

}  // namespace halcyra::zulk_git::suite
