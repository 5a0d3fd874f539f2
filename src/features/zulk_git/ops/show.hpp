// A file's content as stored at a revision, or as staged, with binary content recognised.
#pragma once

#include <optional>
#include <string>

#include "features/zulk_git/ops/frame.hpp"

namespace halcyra::zulk_git::ops {

struct GitShowResult {
  bool success = false;
  std::optional<std::string> content;
  std::optional<bool> is_binary;
  std::optional<std::string> message;  // "Binary file"
  std::optional<bool> exists;          // false when the file is absent at the revision
  std::optional<std::string> error;

  static GitShowResult fail(std::string text) {
    GitShowResult r;
    r.error = std::move(text);
    return r;
  }
};

// ref: none means HEAD; a blank ref means the staged version.
GitShowResult show_file_at(const std::string& repo_path, const std::string& file_path,
                           const std::optional<std::string>& ref);

}  // namespace halcyra::zulk_git::ops

HALCYRA_RECORD(halcyra::zulk_git::ops::GitShowResult, "GitShowResult",
               field("success", &T::success), field("content", &T::content),
               field("isBinary", &T::is_binary), field("message", &T::message),
               field("exists", &T::exists), field("error", &T::error));
