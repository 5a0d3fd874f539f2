// What every quick git operation shares: the reply record of the simple operations, the
// two ways a git run is judged, the repository opening, and the frame that runs a body on
// the blocking pool and turns an abnormal end of that task into the command's failure
// record. Quick operations never reject a call for a git failure: every failure travels in
// the reply record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/blocking.hpp"
#include "json/record.hpp"
#include "zulk_git/suite/runner.hpp"

namespace halcyra::zulk_git::quick {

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

// The path argument, trimmed and without a verbatim prefix, names a file or folder.
bool path_arg_exists(std::string_view repo_path);
// The repository root of repoPath, checked to be in a work tree; throws GitError.
std::filesystem::path open_repository(std::string_view repo_path);
// Refuses a value git would read as an option; throws GitError naming it.
void refuse_option_like(std::string_view what, std::string_view value);

// Milliseconds since 1970 on the wall clock.
std::int64_t now_ms();
// The description of a blocking task that ended abnormally.
std::string failed_task_text(const char* what);

// Runs body on the blocking pool and waits. When the task ends abnormally the reply is
// failed(description) instead; the call is never rejected.
template <class Body, class Failed>
auto run_quick(app::App& app, Body&& body, Failed&& failed) -> decltype(body()) {
  try {
    return app::run_blocking(app, std::forward<Body>(body));
  } catch (const std::exception& e) {
    return failed(failed_task_text(e.what()));
  } catch (...) {
    return failed(failed_task_text("unknown failure"));
  }
}

}  // namespace halcyra::zulk_git::quick

HALCYRA_RECORD(halcyra::zulk_git::quick::GitOperationResult, "GitOperationResult",
               field("success", &T::success), field("message", &T::message),
               field("error", &T::error));
