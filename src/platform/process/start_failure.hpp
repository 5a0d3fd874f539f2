// What a child that stopped before it was ready said, told by its reason first: a program's
// output opens with whatever it happened to write first (a wrapper script's warning, a
// banner), and the one line that says why it stopped comes later, often before a crash
// reporter's noise. Every refusal of a child the back end waits on to be ready words its
// output through this.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace halcyra::platform {

// The refusal's usual bound for a child's words.
inline constexpr std::size_t kStartFailureLimit = 2000;

// Whether a line of a child's output says why it stopped: it holds "FATAL", "Fatal", "fatal:",
// "ERROR", "Error:", "error:", "panic:" or "Traceback".
bool is_reason_line(std::string_view line);

// The output's reason lines first, each once: the fatal ones ("FATAL", "Fatal", "fatal:",
// "panic:") in their order, then the errors (a browser's harmless "ERROR:dbus" lines come
// before its fatal one); then its last lines that are
// not among them, within `limit` bytes, never splitting a character (invalid bytes are
// replaced). Lines are cut at carriage returns and line feeds; blank ones are dropped. A cut
// is marked "…". Output without a reason line is its last lines alone.
std::string start_failure_text(std::string_view output, std::size_t limit = kStartFailureLimit);

// A child that ended with a failure, told by its own words (start_failure_text of its output,
// the error stream first) or, when it wrote nothing, that it exited silently with its code.
std::string exit_failure_text(std::string_view stderr_bytes, std::string_view stdout_bytes,
                              int exit_code, std::size_t limit = kStartFailureLimit);

// A child ended at its time limit (ChildResult::timed_out), told by that and by its own words:
// "超过 N 秒未完成，已终止" ("N 毫秒" for a limit short of whole seconds), then, when it wrote
// anything, "：" and start_failure_text of its output (the error stream first), so a child that
// said why it hung before it hung is answered with that.
std::string time_limit_failure_text(std::chrono::milliseconds time_limit,
                                    std::string_view stderr_bytes, std::string_view stdout_bytes,
                                    std::size_t limit = kStartFailureLimit);

// What a child said, its error stream first, as start_failure_text tells it ("" when it said
// nothing): the words a failure adds after its own text and "：".
std::string child_said_text(std::string_view stderr_bytes, std::string_view stdout_bytes,
                            std::size_t limit = kStartFailureLimit);

// A run its stop ended before the child did (a job's stop, a workflow node's stop at its time
// limit, the program's end): the runner's own text, and what the child had said by then, so the
// one whose limit raised the stop can answer that limit with the child's words
// (time_limit_failure_text). Thrown by every runner of a job's child that a stop can end.
class ChildStoppedError : public util::Error {
 public:
  ChildStoppedError(const std::string& text, std::string program, std::string stderr_bytes,
                    std::string stdout_bytes);
  std::string program;
  std::string stderr_bytes;
  std::string stdout_bytes;
};

}  // namespace halcyra::platform
