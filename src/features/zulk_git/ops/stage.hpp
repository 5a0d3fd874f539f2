// Moving changes between the work tree and the index: stage, unstage and discard one file
// or everything. Each drops the repository's quick-status entry so the next status runs git.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "features/zulk_git/internal/status_cache.hpp"
#include "features/zulk_git/ops/frame.hpp"

namespace halcyra::zulk_git::ops {

// The reply of the per-file operations; file is the repository-relative "/" path.
struct GitFileOpResult {
  bool success = false;
  std::optional<std::string> message;
  std::optional<std::string> file;
  std::optional<std::string> error;

  static GitFileOpResult fail(std::string text) {
    return {false, std::nullopt, std::nullopt, std::move(text)};
  }
};

GitFileOpResult stage_file(internal::StatusCache& cache, const std::string& repo_path,
                           const std::string& file_path);
GitFileOpResult unstage_file(internal::StatusCache& cache, const std::string& repo_path,
                             const std::string& file_path);
GitOperationResult unstage_all(internal::StatusCache& cache, const std::string& repo_path);
GitFileOpResult discard_file(internal::StatusCache& cache, const std::string& repo_path,
                             const std::string& file_path);
GitOperationResult discard_all(internal::StatusCache& cache, const std::string& repo_path);

}  // namespace halcyra::zulk_git::ops

HALCYRA_RECORD(halcyra::zulk_git::ops::GitFileOpResult, "GitFileOpResult",
               field("success", &T::success), field("message", &T::message),
               field("file", &T::file), field("error", &T::error));
