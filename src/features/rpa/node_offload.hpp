// Blocking node work (files, workbooks, network transfers, external tools) runs on the
// runtime's blocking pool, never on the run's own task: the body gets owned inputs only and
// the caller applies its result to the run afterwards. A body's util::Error is the node's
// failure text unchanged; any other fault ends the node with "后台任务异常：" and the runtime's
// description of it. A wait that is dropped leaves the body running to its end.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "app/blocking.hpp"
#include "features/rpa/runner.hpp"
#include "util/error.hpp"

namespace halcyra::rpa {

template <class Work>
auto rpa_run_blocking(RpaExecutionContext& context, Work&& work) {
  try {
    return app::run_blocking(context.app, std::forward<Work>(work));
  } catch (const util::Error&) {
    throw;
  } catch (...) {
    throw util::Error("后台任务异常：" +
                      app::failed_task_text(context.app, std::current_exception()));
  }
}

}  // namespace halcyra::rpa
