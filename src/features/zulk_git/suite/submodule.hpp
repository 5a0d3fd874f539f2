// Nested repositories: submodules (listing with their state, add, update, sync, URL change,
// deinit, removal with the stored module repository) and subtrees, whose remote and branch
// are remembered per directory in the ferrowind-subtree section of the local configuration.
// Throws util::Error with the text the front end gets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/zulk_git/suite/options.hpp"
#include "features/zulk_git/suite/ref_results.hpp"

namespace halcyra::zulk_git::internal {
class StatusCache;
}

namespace halcyra::zulk_git::suite {

// The sections of the root's .gitmodules; empty when it is missing or git cannot read it.
SubmoduleSettings read_gitmodules_entries(const std::filesystem::path& root);

std::vector<SubmoduleEntry> submodule_list(std::string_view repo_path);
void submodule_add(internal::StatusCache& cache, std::string_view repo_path, std::string_view url,
                   std::string_view path, const std::optional<std::string>& branch);
std::string submodule_update(internal::StatusCache& cache, std::string_view repo_path,
                             const SubmoduleUpdateOptions& options);
std::string submodule_sync(std::string_view repo_path, const std::optional<std::string>& path);
void submodule_set_url(std::string_view repo_path, std::string_view path, std::string_view url);
void submodule_deinit(internal::StatusCache& cache, std::string_view repo_path,
                      std::string_view path, bool force);
void submodule_remove(internal::StatusCache& cache, std::string_view repo_path,
                      std::string_view path);

// The subtree directory as named (never trimmed), without slashes at its ends; "子树目录无效:
// <prefix>" for white space alone, an empty or ".." piece, a leading "-" or a control character.
std::string normalize_subtree_prefix(std::string_view prefix);
std::vector<SubtreeEntry> subtree_list(std::string_view repo_path);
// action: add, pull, push, link or unlink.
std::string subtree_action(internal::StatusCache& cache, std::string_view repo_path,
                           std::string_view action, std::string_view prefix,
                           const std::optional<std::string>& remote,
                           const std::optional<std::string>& branch, bool squash);

}  // namespace halcyra::zulk_git::suite
