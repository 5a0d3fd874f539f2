// The working-tree commands: the diff of one file for the viewer, and staging, unstaging and
// discarding chosen paths. Each takes repoPath as the front end sent it, blocks, and throws
// util::Error with the text the front end gets; the changing ones drop the quick status once
// git has made the change.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/zulk_git/suite/options.hpp"
#include "features/zulk_git/suite/results.hpp"

namespace halcyra::zulk_git::internal {
class StatusCache;
}

namespace halcyra::zulk_git::suite {

// The staged, unstaged, untracked or range diff of one file, git's output unchanged.
DiffText diff_text_for_request(const std::filesystem::path& root, const DiffRequest& request);
DiffText git_diff_text(std::string_view repo_path, const DiffRequest& request);

void stage_paths(internal::StatusCache& cache, std::string_view repo_path,
                 const std::vector<std::string>& paths);
void unstage_paths(internal::StatusCache& cache, std::string_view repo_path,
                   const std::vector<std::string>& paths);
// Overwrites the working copies of paths with their index versions and deletes the untracked
// files; answers the patch of what was overwritten and the untracked files handed to git.
DiscardResult discard_paths(internal::StatusCache& cache, std::string_view repo_path,
                            const std::vector<std::string>& paths,
                            const std::vector<std::string>& untracked);

// A file of a revision (rev), the index (blank rev, or ":N" for stage N) or the working tree
// (":w"); a file that is not there answers exists false.
BlobContent read_blob(std::string_view repo_path, std::string_view rev, std::string_view path);
// The entries of one folder of a revision, folders first.
std::vector<TreeEntry> list_tree(std::string_view repo_path, std::string_view rev,
                                 const std::optional<std::string>& dir);
void apply_patch(internal::StatusCache& cache, std::string_view repo_path, std::string_view patch,
                 bool cached, bool reverse);

// Takes paths out of the index, leaving the working files in place.
void stop_tracking(internal::StatusCache& cache, std::string_view repo_path,
                   const std::vector<std::string>& paths);
// Appends one pattern line to the root's .gitignore unless a line already holds it.
void add_to_gitignore(internal::StatusCache& cache, std::string_view repo_path,
                      std::string_view pattern);
// Checks one file out of a revision.
void restore_file(internal::StatusCache& cache, std::string_view repo_path, std::string_view path,
                  std::string_view rev);

}  // namespace halcyra::zulk_git::suite
