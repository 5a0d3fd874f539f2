// The history commands: one page of the commit history with its filters, one commit in
// detail, and the changed files between two revisions. Block; throw util::Error with the
// text the front end gets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/zulk_git/suite/options.hpp"
#include "features/zulk_git/suite/results.hpp"
#include "features/zulk_git/suite/runner.hpp"

namespace halcyra::zulk_git::suite {

// git log with kCommitLogFormat and then args, in the root.
std::vector<CommitSummary> read_log_records(const std::filesystem::path& root, const GitArgs& args);

// The arguments after the format for one history page; has_head says whether HEAD resolves.
// Checks the revisions and the path.
GitArgs history_log_args(const std::filesystem::path& root, const HistoryQuery& query,
                         bool has_head);
// The page size a query asks for: 100 by default, within 1..1000.
std::uint32_t history_page_limit(const HistoryQuery& query);
HistoryPage git_history(std::string_view repo_path, const HistoryQuery& query);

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
