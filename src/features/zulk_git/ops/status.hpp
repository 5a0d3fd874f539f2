// The changed files of a repository (work tree, index and untracked files) and the staged
// files alone, as lists of QuickStatusFile. Both read git's NUL-separated output, so every
// path is exactly the file's name, whatever characters it holds, and can be handed back to
// stage, unstage or discard. The status answer goes through the 250 ms quick-status cache.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "features/zulk_git/internal/parse.hpp"
#include "features/zulk_git/internal/status_cache.hpp"
#include "features/zulk_git/ops/frame.hpp"

namespace halcyra::zulk_git::ops {

struct GitStatusResult {
  bool success = false;
  std::vector<internal::QuickStatusFile> changes;  // at most 2000, git's order
  std::optional<std::string> error;
};

// `git status --porcelain -z --untracked-files=all`. A rename or copy is listed under its
// new path (the old path, which follows it, is read and dropped).
std::vector<internal::QuickStatusFile> parse_porcelain_z(std::string_view output,
                                                         std::string_view root);
// `git diff --cached --name-status -z`; ids "staged-0", ...; renames under their new path.
std::vector<internal::QuickStatusFile> parse_staged_name_status_z(std::string_view output,
                                                                  std::string_view root);

// The index size from which a repository's root has its status read in two halves at once
// (about 10,000 tracked files): below it the walk for untracked files is short, and the four
// runs cost more than they save.
inline constexpr std::uintmax_t kStatusHalvesIndexBytes = 1u << 20;

// Runs git and stores the answer (success or failure) in the cache under repo_path, stamped
// with now_ms, the start of the request.
GitStatusResult collect_status(internal::StatusCache& cache, const std::string& repo_path,
                               std::int64_t now_ms);
GitStatusResult collect_staged(const std::string& repo_path);

// The cached answer for repo_path when one is fresh at now_ms.
std::optional<GitStatusResult> cached_status(internal::StatusCache& cache,
                                             std::string_view repo_path, std::int64_t now_ms);

}  // namespace halcyra::zulk_git::ops

HALCYRA_RECORD(halcyra::zulk_git::ops::GitStatusResult, "GitStatusResult",
               field("success", &T::success), field("changes", &T::changes),
               field("error", &T::error));
