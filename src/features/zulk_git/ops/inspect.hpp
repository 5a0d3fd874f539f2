// Looking into one commit: its changed files, and the change of one file in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/zulk_git/ops/frame.hpp"

namespace halcyra::zulk_git::ops {

struct GitCommitFile {
  std::string path;                          // the new path of a rename
  std::optional<std::string> original_path;  // a rename's old path
  std::string status;                        // added, copied, deleted, modified, renamed
  std::string type = "file";
};

struct GitCommitDetailsResult {
  bool success = false;
  std::vector<GitCommitFile> files;
  std::optional<std::string> error;
};

struct GitFileDiffResult {
  bool success = false;
  std::optional<std::string> diff;  // git's output as printed
  std::optional<std::string> error;
};

// `git show --name-status --format= -z`: NUL-separated, so paths are exact.
std::vector<GitCommitFile> parse_commit_name_status_z(std::string_view output);
GitCommitDetailsResult collect_commit_details(const std::string& repo_path,
                                              const std::string& commit_hash);
// The file's patch against the commit's first parent; for a root commit its content.
GitFileDiffResult collect_file_diff(const std::string& repo_path, const std::string& commit_hash,
                                    const std::string& file_path);

}  // namespace halcyra::zulk_git::ops

HALCYRA_RECORD(halcyra::zulk_git::ops::GitCommitFile, "GitCommitFile", field("path", &T::path),
               field("originalPath", &T::original_path), field("status", &T::status),
               field("type", &T::type));

HALCYRA_RECORD(halcyra::zulk_git::ops::GitCommitDetailsResult, "GitCommitDetailsResult",
               field("success", &T::success), field("files", &T::files), field("error", &T::error));

HALCYRA_RECORD(halcyra::zulk_git::ops::GitFileDiffResult, "GitFileDiffResult",
               field("success", &T::success), field("diff", &T::diff), field("error", &T::error));
