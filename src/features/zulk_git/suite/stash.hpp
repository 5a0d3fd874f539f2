// The stash: listing entries and their files, saving, applying or popping, dropping,
// storing a loose stash commit and turning an entry into a branch. Entries are named
// stash@{N} only. Block; throw util::Error with the text the front end gets.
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

// `git stash list` in the root; a git that ran and failed gives an empty list.
std::vector<StashEntry> list_stash_entries(const std::filesystem::path& root);

std::vector<StashEntry> stash_list(std::string_view repo_path);
StashFiles stash_files(std::string_view repo_path, std::string_view reference);
// The new entry's stash commit; none when there was nothing to stash.
std::optional<std::string> stash_save(internal::StatusCache& cache, std::string_view repo_path,
                                      const StashSaveOptions& options);
ConflictOutput stash_apply(internal::StatusCache& cache, std::string_view repo_path,
                           std::string_view reference, bool pop, bool restore_index);
DroppedStash drop_stash_entry(std::string_view repo_path, std::string_view reference);
void stash_store(std::string_view repo_path, std::string_view hash, std::string_view message);
void stash_branch(internal::StatusCache& cache, std::string_view repo_path,
                  std::string_view reference, std::string_view branch);

}  // namespace halcyra::zulk_git::suite
