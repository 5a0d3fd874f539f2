// The one way to run a command's blocking work (database, files, processes, git): on the
// waiting caller's own thread (a task or a bridge worker, never the event loop's for an
// asynchronous command), with its result or its exception.
//
//   run_blocking(app, work)
//     answers work's result; when work throws, the same exception reaches the caller, so a
//     command rejects with the failure's own text (CommandError, AppError, util::Error, any
//     std::exception).
//   run_blocking_or(app, work, on_failure)
//     answers work's result; when work throws, answers on_failure(text) instead, with text
//     "task N panicked with message \"...\"" (N from the runtime's one task sequence), or
//     kOutOfMemoryText when what failed was an allocation. For commands that answer failures
//     inside their result.
//
// Database work goes through db::run_database_job (db/job.hpp), which adds the database lock
// on top of run_blocking.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "app/app.hpp"
#include "app/out_of_memory.hpp"
#include "util/error_texts.hpp"

namespace halcyra::app {

// The caller waits for the answer either way, so its own thread runs the work: the trip through
// the blocking pool cost two thread hand-offs (a wake-up each, about a tenth of a millisecond
// together), and a waiting caller holds its thread just the same. The memory the work leaves
// is given back once the process is quiet, as the pool does after its jobs.
template <class Work>
auto run_blocking(App& app, Work&& work) {
  struct Release {
    App& app;
    ~Release() { app.runtime().release_memory_soon(); }
  } release{app};
  return std::forward<Work>(work)();
}

// The "task N panicked ..." text of a task that ended with the exception in flight
// (kOutOfMemoryText for a failed allocation).
std::string failed_task_text(App& app, std::exception_ptr failure);

template <class Work, class OnFailure>
auto run_blocking_or(App& app, Work&& work, OnFailure&& on_failure) {
  try {
    return run_blocking(app, std::forward<Work>(work));
  } catch (...) {
    return on_failure(failed_task_text(app, std::current_exception()));
  }
}

}  // namespace halcyra::app
