// What every quick git operation shares: the reply record of the simple operations, the
// two ways a git run is judged, and the repository opening. Quick operations never reject a
// call for a git failure: every failure travels in the reply record, and a body that ends
// abnormally as blocking work becomes one too (app::run_blocking_or in the commands).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"
#include "features/zulk_git/suite/runner.hpp"

namespace halcyra::zulk_git::ops {

using suite::GitArgs;
using suite::GitRunOutput;

// The reply of init, unstage-all and discard-all: message on success, error on failure.
struct GitOperationResult {
  bool success = false;
  std::optional<std::string> message;
  std::optional<std::string> error;

  static GitOperationResult ok(std::string text) { return {true, std::move(text), std::nullopt}; }
  static GitOperationResult fail(std::string text) {
    return {false, std::nullopt, std::move(text)};
  }
};

// Trimmed standard error when not blank, else trimmed standard output (possibly empty).
std::string failure_text(const GitRunOutput& out);
// A run that printed "error:" on standard error counts as failed whatever its exit code.
bool has_error_marker(const GitRunOutput& out);
// Failed by the marker or by the exit code.
bool failed_with_marker(const GitRunOutput& out);
// True when the text is empty or only Unicode white space.
bool is_blank(std::string_view text);
// Standard output when it holds more than white space, else standard error, both as printed.
std::string output_or_stderr(const GitRunOutput& out);
// Standard output when it holds more than white space, else the fallback.
std::string output_or(const GitRunOutput& out, std::string_view fallback);

// The path argument as given (never trimmed), without a verbatim prefix, names a file or folder.
bool path_arg_exists(std::string_view repo_path);
// The repository root of repoPath, checked to be in a work tree; throws util::Error.
std::filesystem::path open_repository(std::string_view repo_path);
// Refuses a value git would read as an option; throws util::Error naming it.
void refuse_option_like(std::string_view what, std::string_view value);

}  // namespace halcyra::zulk_git::ops

HALCYRA_RECORD(halcyra::zulk_git::ops::GitOperationResult, "GitOperationResult",
               field("success", &T::success), field("message", &T::message),
               field("error", &T::error));
