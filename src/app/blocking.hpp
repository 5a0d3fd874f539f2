// The one way to run a command's blocking work (database, files, processes, git) off the
// event loop: on the runtime's blocking pool, with the caller waiting for the answer.
//
//   run_blocking(app, work)
//     answers work's result; when work throws, the same exception reaches the caller, so a
//     command rejects with the failure's own text (CommandError, AppError, util::Error, any
//     std::exception).
//   run_blocking_or(app, work, on_failure)
//     answers work's result; when work throws, answers on_failure(text) instead, with text
//     "task N panicked with message \"...\"" (N from the runtime's one task sequence). For
//     commands that answer failures inside their result.
//
// Database work goes through db::run_database_job (db/job.hpp), which adds the database lock
// on top of run_blocking.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "app/app.hpp"
#include "util/error_texts.hpp"

namespace halcyra::app {

template <class Work>
auto run_blocking(App& app, Work&& work) {
  return app.runtime().blocking(std::forward<Work>(work)).get();
}

// The "task N panicked ..." text of a task that ended with the exception in flight.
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
