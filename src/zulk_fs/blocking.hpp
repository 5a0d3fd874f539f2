// Running a command's work on the blocking pool, with the runtime's text when the work
// fails abnormally instead of answering.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>

#include "app/app.hpp"
#include "app/blocking.hpp"
#include "util/error_texts.hpp"

namespace halcyra::zulk_fs {

// Runs work on the blocking pool; when it throws, answers on_failure(text) where text is
// "task N panicked with message \"…\"".
template <class Work, class OnFailure>
auto run_blocking(app::App& app, Work&& work, OnFailure&& on_failure) {
  static std::atomic<std::uint64_t> next_task{1};
  try {
    return app::run_blocking(app, std::forward<Work>(work));
  } catch (const std::exception& e) {
    return on_failure(util::task_panicked_text(next_task++, e.what()));
  } catch (...) {
    return on_failure(util::task_panicked_text(next_task++, "Box<dyn Any>"));
  }
}

}  // namespace halcyra::zulk_fs
